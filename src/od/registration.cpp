// The on-demand data application table (one record per handle, 0 to 30
// for producers and requesters, 31 for real-time trace) and registration
// into it (rasod_register): a producer subscribes the dump request, a
// requester the data messages sent to its process. The publication rule of
// a record is od.h's.
#include "od/od.h"

#include "channel/channel.h"
#include "channel/route_handlers.h"
#include "platform/atomics.h"
#include "platform/debug.h"

#include <unistd.h>

#include <cstring>

namespace ruved::detail {

rasod_app rasod_apps[RASOD_NAPPS];

namespace {

constexpr uint32_t kOidOd = 0x10003;

bool same_registration(const rasod_regrec &a, const rasod_regrec &b) {
    return std::strncmp(a.class_, b.class_, sizeof a.class_) == 0 &&
           std::strncmp(a.unit, b.unit, sizeof a.unit) == 0 && a.num == b.num && a.mid == b.mid;
}

}  // namespace

bool published(rasod_app *app) { return load_acquire(app->sid) != 0; }

void od_clear_dids(rasod_app *app) {
    for (int32_t &d : app->dids) d = -1;
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

rasod_app *RASOD_ODH2APP(uint32_t odh) { return odh < kOdHandles ? &rasod_apps[odh] : nullptr; }

// The handle is chosen and its channel record filled under channel_mutex,
// so that registrations on two threads neither take the same handle nor let
// a catch-up read a half-filled record. The record is published (sid set,
// release) once it and its slot are filled, before the channel registration:
// from then on the serving thread may read it.
int32_t rasod_register(const rasod_regrec *reg) EXCLUDES(channel_mutex) {
    if (reg == nullptr) {
        TP_DBG(7, "rasod_register: no record\n");
        return -1;
    }
    MutexLock lock(channel_mutex);
    // Only handles in use are compared: a free handle's zeroed record would
    // otherwise "find" an empty identity without registering anything.
    for (int h = 0; h < kOdHandles; ++h) {
        if (load_relaxed(rasod_apps[h].sid) != 0 && same_registration(rasod_apps[h].reg, *reg)) {
            TP_DBG(7, "rasod_reg found=%d\n", h);
            return h;
        }
    }
    int h = 0;
    while (h < kOdHandles && load_relaxed(rasod_apps[h].sid) != 0) ++h;
    if (h == kOdHandles) {
        TP_DBG(7, "Fail:rasod_reg, out of OD APP num\n");
        return -1;
    }
    rasc_ctxt &rec = rasc_slots[h];
    rec.ctxt = static_cast<uint32_t>(h) << 24 | kOidOd;
    std::memcpy(rec.class_, reg->class_, TP_IDENT_SIZE);
    rec.type = RASC_TY_OD;
    rec.cnt = 0;

    rasod_app &app = rasod_apps[h];
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    const bool producer = reg->server_cb != nullptr, requester = reg->client_cb != nullptr;
    if (producer) {
        rec.tarr[0] = {RASOD_REQ_DUMP, 0x13, 0, 0};
        rec.cnt = 1;
        rec.oid = kOidOd;
        store_relaxed(rec.isch, -1);
    } else if (requester) {
        rec.tarr[0] = {RASOD_DATA, 0x213, pid, pid};
        rec.cnt = 1;
        rec.oid = pid;
        store_relaxed(rec.isch, -1);
    }
    app.odh = static_cast<uint32_t>(h);
    app.reg = *reg;
    app.tid = 0;
    od_clear_dids(&app);
    store_release(app.sid, pid);

    if (producer) {
        TP_DBG(5, RASC_IDENT_FMT " mid=%d OD producer\n", RASC_IDENT_ARGS(reg), reg->mid);
        od_set_handler(OdRoute::DumpRequest, rasod_req_dump);
        app.rasch = rasc_register_locked(&rec);
    } else if (requester) {
        TP_DBG(5, RASC_IDENT_FMT " mid=%d OD requester\n", RASC_IDENT_ARGS(reg), reg->mid);
        od_set_handler(OdRoute::Data, rasod_recv_data);
        app.rasch = rasc_register_locked(&rec);
    } else {
        TP_DBG(5, RASC_IDENT_FMT " mid=%d OD handle without callbacks\n", RASC_IDENT_ARGS(reg),
               reg->mid);
    }
    TP_DBG(5, "rasod_register sid=%d odh=%d\n", pid, h);
    return h;
}

}  // extern "C"
