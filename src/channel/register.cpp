// Channel registration: the library's records, the process handle, the
// held-back records and their catch-up, and the registrants rastp_register
// and rasrm_register. The first registration that reaches the message
// service registers the process as "rasc"; every record then subscribes its
// message types on that one connection. Each registration runs whole under
// channel_mutex, filling of the library's own records included. A record is
// held back (in use, no handle) while the service is down or no thread
// serves the connection; catch-up subscribes every held-back record of the
// library, the trace configuration record included, and the retry thread
// (retry.cpp) does so on its own once the service appears.
#include "channel/channel.h"
#include "platform/atomics.h"
#include "platform/be32.h"
#include "platform/dbg_file.h"
#include "platform/debug.h"
#include "platform/stdout_print.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <vector>

extern "C" {
RUVED_API int32_t rasc_iscfd = 256;
RUVED_API int32_t isc_ready = 0;
}

namespace ruved::detail {

rasc_ctxt rasc_tp_ctxt GUARDED_BY(channel_mutex);
rasc_ctxt rasc_rm_ctxt GUARDED_BY(channel_mutex);
rasc_ctxt rasc_slots[kRascSlots] GUARDED_BY(channel_mutex);
rasc_ctxt rasc_trace_ctxt GUARDED_BY(channel_mutex);

namespace {

// Written under channel_mutex, read without it as a relaxed word.
int32_t rasc_isch = -1;

// A record of the library is held back although the process handle exists:
// a registration could not start the service thread (the next
// registration whose start succeeds catches it up), or the service refused
// a subscription (the retry thread tries again). isc_ready need not say so.
bool catchup_due GUARDED_BY(channel_mutex) = false;

bool held_back(rasc_ctxt &r) { return r.ctxt != 0 && load_relaxed(r.isch) < 0; }

// Copies text into an n-byte field, NUL-padding the rest of it.
void put_field(char *field, size_t n, const char *text) {
    std::memset(field, 0, n);
    std::memcpy(field, text, std::min(std::strlen(text), n));
}

// Only tarr's four entries exist, whatever cnt says.
uint32_t entries_of(const rasc_ctxt *rec) { return rec->cnt <= 4 ? rec->cnt : 4; }

// Every test point registration rewrites rasc_tp_ctxt. While the service is
// down, the subscription of an earlier target held back in that record
// would be lost with it, leaving the target unreachable for good; so its
// entry is kept here, however many targets register meanwhile, and
// subscribed at catch-up with the record. The list empties at catch-up.
// A hash of this file's own, so that the set's code stays internal to the
// library instead of being exported as the C++ library's.
struct IdsHash {
    size_t operator()(uint64_t ids) const noexcept { return std::hash<uint64_t>{}(ids); }
};
struct HeldTp {
    std::vector<rasc_tarr> entries GUARDED_BY(channel_mutex);
    // id1 and id2 of each kept entry: a target registered again is kept once.
    std::unordered_set<uint64_t, IdsHash> ids GUARDED_BY(channel_mutex);
};
// Never destroyed: the retry thread may still catch up while the process
// exits.
HeldTp &held_tp() {
    static HeldTp *const held = new HeldTp;
    return *held;
}
uint64_t ids_of(const rasc_tarr &e) { return uint64_t{e.id1} << 32 | e.id2; }

// Entries per subscription at catch-up: as many as one record holds, so the
// service is never asked for more at once than a registration asks.
constexpr size_t kHeldPerSubscribe = 4;

// Keeps the entry of a held-back test point record that the next
// registration is about to overwrite with another object id.
void keep_held_tp(uint32_t next_oid) REQUIRES(channel_mutex) {
    const rasc_ctxt &r = rasc_tp_ctxt;
    if (r.ctxt == 0 || r.isch >= 0 || r.cnt == 0 || r.oid == next_oid) return;
    HeldTp &held = held_tp();
    if (held.ids.insert(ids_of(r.tarr[0])).second) held.entries.push_back(r.tarr[0]);
}

// Subscribes the entries keep_held_tp kept; the process handle exists.
// False when the service refused some: those not yet subscribed are kept
// for the next try.
bool catchup_held_tp() REQUIRES(channel_mutex) {
    std::vector<rasc_tarr> &kept = held_tp().entries;
    if (kept.empty()) return true;
    TP_DBG(5, "isc catchup %d earlier tp subscriptions\n", static_cast<int>(kept.size()));
    size_t done = 0;
    while (done < kept.size()) {
        const size_t n = std::min(kHeldPerSubscribe, kept.size() - done);
        if (isc_subscribe(load_relaxed(rasc_isch), static_cast<uint32_t>(n),
                          reinterpret_cast<const isc_subent_t *>(&kept[done])) < 0)
            break;
        done += n;
    }
    if (done == kept.size()) {
        // All went: give back what a long outage grew, the id set included.
        held_tp() = {};
        return true;
    }
    for (size_t i = 0; i < done; ++i) held_tp().ids.erase(ids_of(kept[i]));
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(done));
    TP_DBG(5, "isc catchup of %d earlier tp subscriptions failed\n", static_cast<int>(kept.size()));
    return false;
}

// The first held-back record of the library in catch-up order, or null.
rasc_ctxt *first_held() REQUIRES(channel_mutex) {
    for (rasc_ctxt *r : {&rasc_tp_ctxt, &rasc_rm_ctxt})
        if (held_back(*r)) return r;
    for (rasc_ctxt &slot : rasc_slots)
        if (held_back(slot)) return &slot;
    return held_back(rasc_trace_ctxt) ? &rasc_trace_ctxt : nullptr;
}

// The process handle exists afterwards unless the service refused: then
// rasc_isch holds its negative answer. ident names the process if a
// registration has to be made; report says whether a refusal is traced.
int32_t ensure_isch(const rasc_ctxt *ident, bool report = true) REQUIRES(channel_mutex) {
    if (load_relaxed(rasc_isch) >= 0) return 0;
    std::memcpy(rasc_iscreg.ident, ident->class_, TP_IDENT_SIZE);
    std::memcpy(rasc_iscreg.ident, "rasc", 5);
    put_be32(reinterpret_cast<uint8_t *>(&rasc_iscreg.w34), 4);
    rasc_iscreg.ops = &rasc_iscops;
    put_be32(reinterpret_cast<uint8_t *>(&rasc_iscreg.w3c), 0x53);
    const int32_t h = isc_register(4, &rasc_iscreg, 0);
    store_relaxed(rasc_isch, h);
    if (h < 0) {
        if (!report) return -1;
        TP_DBG(5, "Fail to isc register\n");
        if (dbg_level() <= 5) stdout_printf("Fail to isc register\n");
        return -1;
    }
    return 0;
}

// Subscribes every held-back record of the library; one whose subscription
// the service refuses stays held back (catchup_due). isc_ready becomes 2
// (when it was 1) once they all are, so a thread that sees 2 finds them
// subscribed.
void catchup() REQUIRES(channel_mutex) {
    // A held-back test point record is subscribed too, although making sure
    // of the handle below stores it in that record.
    const bool tp_held = held_back(rasc_tp_ctxt);
    if (rasc_isc(&rasc_tp_ctxt) != 0) {
        TP_DBG(5, "isc catchup, isc not ready yet\n");
        if (dbg_level() <= 5) stdout_printf("isc catchup, isc not ready yet\n");
        return;
    }
    if (tp_held) store_relaxed(rasc_tp_ctxt.isch, -1);
    const bool earlier_tp = catchup_held_tp();
    rasc_catchup_isc_register(&rasc_tp_ctxt);
    rasc_catchup_isc_register(&rasc_rm_ctxt);
    for (rasc_ctxt &slot : rasc_slots) rasc_catchup_isc_register(&slot);
    // The trace configuration record too: held back, it would never hear
    // of a configuration change.
    rasc_catchup_isc_register(&rasc_trace_ctxt);
    catchup_due = !earlier_tp || first_held() != nullptr;
    if (ready_get() == 1 && !catchup_due) ready_set(2);
}

// Step 4.4 and 4.5 of a registration that has the process handle: starts
// the service thread when the process asked for it; false when no thread
// serves the connection (no descriptor, or a later step of the start failed;
// printed on standard output, as the interface says), so that nothing may be
// subscribed yet.
bool served_or_started(const rasc_ctxt *rec) REQUIRES(channel_mutex) {
    if (iscfd_get() == -1) rasc_start_service();
    if (iscfd_get() >= 0) return true;
    stdout_printf("Fail " RASC_IDENT_FMT " rasc_register isc fd=%d\n", RASC_IDENT_ARGS(rec),
                  iscfd_get());
    return false;
}

// Completes one of the library's own records as a client of type with one
// subscription entry for oid, and registers it.
uint32_t register_client(rasc_ctxt &r, uint32_t type, uint32_t oid, uint32_t ctxt)
    REQUIRES(channel_mutex) {
    r.type = type;
    r.tarr[0] = {type, 0x213, oid, oid};
    r.cnt = 1;
    r.oid = oid;
    r.ctxt = ctxt;
    store_relaxed(r.isch, -1);
    return rasc_register_locked(&r);
}

}  // namespace

isc_regdesc_t rasc_iscreg GUARDED_BY(channel_mutex);
const isc_ops_t rasc_iscops = {rasc_isc_rreq, rasc_isc_rrep, rasc_isc_none};

int32_t rasc_isc_none() { return -1; }

int32_t isch_get() { return load_relaxed(rasc_isch); }
void isch_set(int32_t v) { store_relaxed(rasc_isch, v); }
int32_t iscfd_get() { return load_relaxed(rasc_iscfd); }
void iscfd_set(int32_t v) { store_relaxed(rasc_iscfd, v); }
int32_t ready_get() { return load_relaxed(isc_ready); }
void ready_set(int32_t v) { store_relaxed(isc_ready, v); }

int32_t rasc_isc(rasc_ctxt *rec) {
    const bool had = load_relaxed(rasc_isch) >= 0;
    if (ensure_isch(rec) != 0) return -1;
    const int32_t isch = load_relaxed(rasc_isch);
    store_relaxed(rec->isch, isch);
    if (!had) TP_DBG(5, "rasc_register isch=%d\n", isch);
    return 0;
}

int32_t slot_isch(uint32_t h) NO_THREAD_SAFETY_ANALYSIS {
    return h < kRascSlots ? load_relaxed(rasc_slots[h].isch) : -1;
}

void rasc_catchup_isc_register(rasc_ctxt *rec) {
    if (!held_back(*rec)) return;
    const int32_t isch = load_relaxed(rasc_isch);
    if (rec->cnt != 0) {
        TP_DBG(5,
               "isc catchup " RASC_IDENT_FMT
               " isch=%d oid=%xh rasc ctxt=%xh ty=%s tarr ty=%d flg=%xh\n",
               RASC_IDENT_ARGS(rec), isch, rec->oid, rec->ctxt, rasc_tyname(rec->type),
               rec->tarr[0].ty, rec->tarr[0].flg);
        // A refused subscription leaves the record held back for the next
        // try, instead of counting it as subscribed.
        if (isc_subscribe(isch, entries_of(rec),
                          reinterpret_cast<const isc_subent_t *>(&rec->tarr[0])) < 0) {
            TP_DBG(5, "isc catchup failed " RASC_IDENT_FMT " ctxt=%xh\n", RASC_IDENT_ARGS(rec),
                   rec->ctxt);
            return;
        }
    }
    store_relaxed(rec->isch, isch);
}

bool rasc_retry_held() {
    const rasc_ctxt *first = first_held();
    if (first == nullptr || (ready_get() != 1 && !catchup_due)) return true;
    // A refusal is not traced: this runs once a second while the service
    // is down.
    const bool had = load_relaxed(rasc_isch) >= 0;
    if (ensure_isch(first, false) != 0) return false;
    if (!had) TP_DBG(5, "rasc_register isch=%d\n", load_relaxed(rasc_isch));
    if (!served_or_started(first)) {
        catchup_due = true;
        return true;
    }
    catchup();
    return !catchup_due;
}

uint32_t rasc_register_locked(rasc_ctxt *rec) {
    if (rec == nullptr) {
        TP_DBG(7, "rasc_register: no record\n");
        return 0;
    }
    if (dbg_level() <= 7) read_dbg_file();
    if (rasc_isc(rec) != 0) {
        TP_DBG(5, "rasc_reg " RASC_IDENT_FMT " fail=%d keep oid=%xh ctxt=%xh ty=%s cnt=%d\n",
               RASC_IDENT_ARGS(rec), isch_get(), rec->oid, rec->ctxt, rasc_tyname(rec->type),
               rec->cnt);
        ready_set(1);
        start_retry();
        return rec->ctxt;
    }
    TP_DBG(5, "rasc_reg " RASC_IDENT_FMT " oid=%xh isch=%xh ctxt=%xh ty=%s\n", RASC_IDENT_ARGS(rec),
           rec->oid, static_cast<uint32_t>(rec->isch), rec->ctxt, rasc_tyname(rec->type));
    if (!served_or_started(rec)) {
        // Not subscribed, so held back: without its handle a catch-up finds
        // it, and trace_rt_register does not take it for done.
        store_relaxed(rec->isch, -1);
        catchup_due = true;
        return 0;
    }
    if (isc_subscribe(rec->isch, entries_of(rec),
                      reinterpret_cast<const isc_subent_t *>(&rec->tarr[0])) < 0) {
        TP_DBG(5, "rasc_reg failed " RASC_IDENT_FMT " oid=%xh isch=%xh ctxt=%xh ty=%s",
               RASC_IDENT_ARGS(rec), rec->oid, static_cast<uint32_t>(rec->isch), rec->ctxt,
               rasc_tyname(rec->type));
        // Held back rather than counted as registered: catch-up and the
        // retry thread subscribe it again (a record of the library; the
        // caller of its own record sees isch -1).
        store_relaxed(rec->isch, -1);
        catchup_due = true;
    }
    if (ready_get() == 1 || catchup_due) catchup();
    if (catchup_due) start_retry();
    return rec->ctxt;
}

}  // namespace ruved::detail

using namespace ruved::detail;

static_assert(sizeof(rasc_tarr) == sizeof(isc_subent_t) &&
                  offsetof(rasc_tarr, id2) == offsetof(isc_subent_t, id2),
              "subscription entries are handed to the message service as they are");
static_assert(offsetof(isc_regdesc_t, w34) == 0x34 &&
                  (sizeof(void *) != 4 ||
                   (offsetof(isc_regdesc_t, ops) == 0x38 && offsetof(isc_regdesc_t, w3c) == 0x3C &&
                    sizeof(isc_regdesc_t) == 64)),
              "the registration descriptor is 64 bytes on a 32-bit target");

extern "C" {

uint32_t rasc_register(rasc_ctxt *rec) EXCLUDES(channel_mutex) {
    MutexLock lock(channel_mutex);
    return rasc_register_locked(rec);
}

uint32_t rastp_register(uint32_t oid, const void *ident) EXCLUDES(channel_mutex) {
    if (ident == nullptr) {
        TP_DBG(7, "rastp_register: no identity\n");
        return 0;
    }
    MutexLock lock(channel_mutex);
    keep_held_tp(oid);
    rasc_ctxt &r = rasc_tp_ctxt;
    std::memcpy(r.class_, ident, TP_IDENT_SIZE);
    put_field(r.class_, 8, "tp");
    std::snprintf(r.unit, sizeof r.unit, "%d", 0);
    return register_client(r, RASC_TY_TP, oid, RASC_CTXT_TP);
}

uint32_t rasrm_register(const char *name) EXCLUDES(channel_mutex) {
    if (name == nullptr) {
        TP_DBG(7, "rasrm_register: no name\n");
        return 0;
    }
    MutexLock lock(channel_mutex);
    rasc_ctxt &r = rasc_rm_ctxt;
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    put_field(r.class_, 8, "ch-rm");
    std::snprintf(r.unit, sizeof r.unit, "%d", 0);
    // The field keeps its terminator: a longer name is cut to 15 characters.
    put_field(r.instance, sizeof r.instance - 1, name);
    r.instance[sizeof r.instance - 1] = '\0';
    return register_client(r, RASC_TY_RM, pid, RASC_CTXT_RM);
}

void RASC_FREE_OPP(rasc_ctxt *rec) {
    if (rec == nullptr) return;
    rec->oid = 0xFFFFFFFFu;
    store_relaxed(rec->isch, -1);
}

}  // extern "C"
