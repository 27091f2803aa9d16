// The trigger path: testpoint, placed by a registrant at every spot where a
// fault or delay may be injected. Unarmed, a pass is a lock-free lookup in
// the call-site table, a bump of this thread's own hit counter and a null
// test. Armed, the request is counted
// down and its action resolved under tpr_lock, and what the firing needs
// (action, name, arguments) is copied to this thread's stack; a completed
// request is unlinked and released under the same lock. A chance request
// (TP:chance, chance.h) makes its draw there too: a lost draw is no firing,
// and a won one runs the wrapped action. The lock is dropped
// before the event is logged and the action runs, so commands that replace
// or free the request never race the firing and an action may block or call
// back into the library.
#include "client/chance.h"
#include "client/client.h"
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/hit_counts.h"
#include "registry/registry.h"
#include "registry/site_table.h"

#include <ruved/tp_client.h>
#include <tvo/fssd.h>
#include <tvo/rasevt.h>

#include <cstdio>
#include <cstring>

using namespace ruved::detail;

namespace {

constexpr int32_t kMaxArgs = 16;
// Argument texts come from a 64-byte command field; the copy has room for
// that and stops short rather than overrun if a request ever holds more.
constexpr size_t kArgText = 80;

// Event ids of a firing by tp_raslog_level; level 3 logs nothing.
constexpr uint32_t kEventIds[] = {0x10410033u, 0x10410034u, 0x10410035u};

// What a firing needs once tpr_lock is released. Only take fills the
// arrays (a firing's stack is not cleared first: that would cost more than
// the rest of an armed pass).
struct Firing {
    tp_actfunc func = nullptr;
    char name[TP_SSIZE];
    int32_t argc = 0;
    char *argv[kMaxArgs + 1];  // argc of them, then a null
    char text[kArgText];

    // Takes the action to run and its arguments, deep-copied: the request's
    // own, or for a chance request that wins its draw the wrapped action
    // with the arguments after its id. False when a chance request lets
    // this hit pass. Runs under tpr_lock.
    bool take(const tp_iblk *iblk, tp_actparms *pblk) REQUIRES(registry_mutex) {
        const tp_actblk *act = pblk->ap_action;
        int32_t first = 0;
        if (is_chance(act) && (act = chance_step(pblk, iblk->tpi_handle, &first)) == nullptr)
            return false;
        func = act->tpa_func;
        copy_id(name, act->tpa_name);
        size_t used = 0;
        const int32_t n = pblk->ap_argv != nullptr ? pblk->ap_argc : 0;
        for (int32_t i = first; i < n && argc < kMaxArgs && pblk->ap_argv[i] != nullptr; ++i) {
            const size_t len = std::strlen(pblk->ap_argv[i]) + 1;
            if (used + len > sizeof text) break;
            std::memcpy(text + used, pblk->ap_argv[i], len);
            argv[argc++] = text + used;
            used += len;
        }
        argv[argc] = nullptr;
        return true;
    }
};

// The action of a request that reached its firing without one: the test
// point's registered default action, or the requested one when that default
// admits it (the same action, or a pattern such as "FSS:*" that matches it);
// anything else is the null action. Runs under tpr_lock.
const tp_actblk *resolve_action(const tp_iblk *iblk, const tp_actparms *pblk)
    REQUIRES(registry_mutex) {
    const tp_listblk *lstblk = iblk->tpi_tpdir;
    TP_ASSERT_OR_RETURN(lstblk, null_action());
    const char *dflt = lstblk->tpl_actid;
    if (dflt == nullptr || *dflt == '\0') return null_action();
    const uint32_t k = iblk->tpi_handle;
    const tp_actblk *a = tp_action_find(k, dflt, TP_FIND_EXACT);
    if (pblk->ap_actid[0] == '\0') return a != nullptr ? a : null_action();
    const tp_actblk *b = tp_action_find(k, pblk->ap_actid, TP_FIND_PREFIX);
    if (b != a && tp_match(TP_MATCH_WILD, dflt, pblk->ap_actid) == 0) return null_action();
    return b != nullptr ? b : null_action();
}

// Counts the request down by one hit and says whether it fires. A finished
// cycle (delay and count both 0) starts the next one while repeats remain;
// -1 repeats for ever. Runs under tpr_lock.
bool tp_eval_trigger_params(tp_iblk *iblk, tp_actparms *pblk, const char *tpid)
    REQUIRES(registry_mutex) {
    int32_t d = pblk->ap_delay, c = pblk->ap_count, r = pblk->ap_repeat;
    TP_DBG(4, "%s, %d, %d, %d\n", tpid, d, c, r);
    if (d == 0 && c == 0 && r != 0) {
        d = pblk->ap_rdelay;
        c = pblk->ap_rcount;
        if (r > 0) --r;
    }
    bool fire = false;
    if (d != 0) {
        if (d > 0) --d;
    } else if (c > 0) {
        --c;
        fire = true;
        if (pblk->ap_action == nullptr) pblk->ap_action = resolve_action(iblk, pblk);
    }
    pblk->ap_delay = d;
    pblk->ap_count = c;
    pblk->ap_repeat = r;
    TP_DBG(4, "%s: exit %d, %d, %d\n", tpid, d, c, r);
    return fire;
}

// Evaluates the armed block under tpr_lock; fills f when the request fires.
// A request whose schedule is done goes, also when its last hit lost a
// chance draw.
bool evaluate(tp_iblk *iblk, const char *tpid, Firing &f) EXCLUDES(registry_mutex) {
    RegistryLock lock;
    tp_actparms *pblk = load_relaxed(iblk->tpi_parms);
    if (pblk == nullptr) return false;  // disabled or completed meanwhile
    if (!tp_eval_trigger_params(iblk, pblk, tpid)) return false;
    const bool fires = f.take(iblk, pblk);
    // Counted under the lock, so that an arming that replaces this request
    // takes its base after this firing, never before it.
    if (fires) bump(iblk->tpi_trigs);
    if (pblk->ap_count == 0 && pblk->ap_repeat == 0) {
        TP_DBG(5, "request completed, remove %s req\n", tpid);
        if (TP_ASSERT(unlink_request(&tp_root.tpr_active, pblk), "pblk on tpr_active"))
            tp_actparms_free(pblk);
    }
    return fires;
}

void log_firing(const char *tpid, const char *name, void *actarg, int32_t argc, int line) {
    const int32_t level = raslog_level();
    if (level < 0 || level > 2) return;
    char text[128];
    std::snprintf(text, sizeof text, "trig TP=%s act=%s actarg=%p argc=%d", tpid, name, actarg,
                  argc);
    rasevt_hndl_t evh = {};
    (void)rasevt_gethndl_internal(&evh);
    (void)rasevt_log2("tp_client", "testpoint", line, "TVO", &evh, 0, 0, kEventIds[level], text);
}

// The armed path, kept out of testpoint so that the unarmed pass stays a
// short leaf-like function: count down under the lock, then log and call the
// action from the stack copy with no lock held.
// Its arguments come in testpoint's order, so that testpoint reaches it by a
// jump with its own arguments in place.
[[gnu::noinline]] int32_t fire_armed(uint32_t h, const char *tpid, const char *actid, void *actarg,
                                     tp_iblk *iblk) EXCLUDES(registry_mutex) {
    TP_DBG(5, "activated TP=%s\n", tpid);
    Firing f;
    if (!evaluate(iblk, tpid, f)) return 0;
    TP_DBG(5, "trig TP=%s act=%s\n", tpid, f.name);
    log_firing(tpid, f.name, actarg, f.argc, __LINE__);
    if (f.func != nullptr) f.func(h, tpid, actid, actarg, f.argc, f.argv);
    return 1;
}

// The fabric-state service's target handle for handle: what the registrant
// filed everything under.
inline uint32_t target_handle(uint32_t handle) {
    uint32_t h = handle;
    Ident ident;
    (void)fssd_get_said(handle, &h, &ident);
    return h;
}

// What follows counting the hit: when the block is armed, go on to the
// firing.
template <bool Traced>
inline int32_t armed_or_not(tp_iblk *iblk, uint32_t h, const char *tpid, const char *actid,
                            void *actarg) {
    if (load_relaxed(iblk->tpi_parms) == nullptr) [[likely]] {
        if constexpr (Traced) TP_DBG(4, "inactive testpoint %s\n", tpid);
        return 0;
    }
    return fire_armed(h, tpid, actid, actarg, iblk);
}

// The rest of a repeat pass whose hit this thread cannot count in its array
// yet (its first pass of any site, or of a site newer than its array).
[[gnu::noinline]] int32_t pass_counted_slowly(uint32_t h, const char *tpid, const char *actid,
                                              void *actarg, const Site *site) {
    count_hit_slow(site->seq, site->iblk);
    return armed_or_not<false>(site->iblk, h, tpid, actid, actarg);
}

// A repeat pass from its site on, under the handle h that the registrant
// filed everything under: count the hit in this thread's array and fire
// when the block is armed. Every other case is a tail call, so that the
// functions it is inline in save no register for it.
inline int32_t site_pass(uint32_t h, const char *tpid, const char *actid, void *actarg,
                         const Site *site) {
    // Both read before the counter's store, which the compiler cannot tell
    // apart from them.
    tp_iblk *iblk = site->iblk;
    const uint32_t seq = site->seq;
    ThreadHits &mine = my_hits;
    if (seq >= mine.cap) [[unlikely]]
        return pass_counted_slowly(h, tpid, actid, actarg, site);
    bump(mine.counts[seq]);
    if (load_relaxed(iblk->tpi_parms) == nullptr) [[likely]]
        return 0;
    return fire_armed(h, tpid, actid, actarg, iblk);
}

// The first pass of a call site (by this handle): its block is made, or
// found when another thread made it meanwhile.
template <bool Traced>
[[gnu::noinline]] int32_t first_pass(uint32_t h, const char *tpid, const char *actid,
                                     void *actarg) {
    tp_iblk *iblk = tp_index_new(h, tpid, actid, nullptr);
    if (iblk == nullptr) return 0;
    const Site *site = site_find(h, tpid);
    // A block linked on its chain by someone else is not in the table: it
    // counts its hits itself.
    if (site == nullptr) {
        bump(iblk->tpi_hits);
        return armed_or_not<Traced>(iblk, h, tpid, actid, actarg);
    }
    count_hit(site->seq, site->iblk);
    return armed_or_not<Traced>(site->iblk, h, tpid, actid, actarg);
}

// A pass from its lookup on, under the handle h.
template <bool Traced>
inline int32_t pass_as(uint32_t h, const char *tpid, const char *actid, void *actarg) {
    const Site *site = site_find(h, tpid);
    if (site == nullptr) [[unlikely]]
        return first_pass<Traced>(h, tpid, actid, actarg);
    if constexpr (Traced) {
        count_hit(site->seq, site->iblk);
        return armed_or_not<true>(site->iblk, h, tpid, actid, actarg);
    } else {
        return site_pass(h, tpid, actid, actarg, site);
    }
}

// A whole pass, step by step. Traced is whether level-4 messages are on.
template <bool Traced>
inline int32_t pass(uint32_t handle, const char *tpid, const char *actid, void *actarg) {
    if constexpr (Traced)
        TP_DBG(4, "fssh=%lxh tp=%s act=%s arg=%p\n", static_cast<unsigned long>(handle),
               or_null(tpid), or_null(actid), actarg);
    TP_ASSERT_OR_RETURN(tpid, 0);
    const uint32_t h = (handle & TP_HNDL_NONFSS) != 0 ? handle : target_handle(handle);
    return pass_as<Traced>(h, tpid, actid, actarg);
}

// A pass under a fabric-state handle at the usual debug levels: the
// conversion, then the lookup.
[[gnu::noinline]] int32_t fss_pass(uint32_t handle, const char *tpid, const char *actid,
                                   void *actarg) {
    TP_ASSERT_OR_RETURN(tpid, 0);
    return pass_as<false>(target_handle(handle), tpid, actid, actarg);
}

// Every pass that testpoint neither makes itself nor hands to fss_pass,
// probed_pass or pass_counted_slowly: first hits, a null id, and the levels
// at which level-4 messages may be stored.
[[gnu::noinline]] int32_t full_pass(uint32_t handle, const char *tpid, const char *actid,
                                    void *actarg) {
    return dbg_on(4) ? pass<true>(handle, tpid, actid, actarg)
                     : pass<false>(handle, tpid, actid, actarg);
}

// A repeat pass of a site that is in neither of its first two slots of the
// table (or of none: the full pass makes it, or finds it if it was entered
// meanwhile).
[[gnu::noinline]] int32_t probed_pass(uint32_t handle, const char *tpid, const char *actid,
                                      void *actarg) {
    const Site *site = site_find_past_two(handle, tpid);
    if (site == nullptr) [[unlikely]]
        return full_pass(handle, tpid, actid, actarg);
    return site_pass(handle, tpid, actid, actarg, site);
}

}  // namespace

extern "C" {

// The repeat pass of a seen call site is inline here with every other case
// a tail call, so that it saves no register and makes no call of its own.
RUVED_API int32_t testpoint(uint32_t handle, const char *tpid, const char *actid, void *actarg) {
    // Every level at which a level-4 message may be stored takes the full
    // pass; so does a null tpid, which finds no site, and the full pass
    // reports it.
    if (dbg_level() <= 5) [[unlikely]]
        return full_pass(handle, tpid, actid, actarg);
    if ((handle & TP_HNDL_NONFSS) == 0) [[unlikely]]
        return fss_pass(handle, tpid, actid, actarg);
    const Site *site = site_near_home(handle, tpid);
    if (site == nullptr) [[unlikely]]
        return probed_pass(handle, tpid, actid, actarg);
    return site_pass(handle, tpid, actid, actarg, site);
}

}  // extern "C"
