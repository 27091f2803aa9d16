// The activate (set) command: checks the operator's parameters, replaces the
// earlier request for the same test point, makes the new request and either
// arms it on the test point's index block or parks it on the wait list until
// the test point is first hit. Requests waiting for test points that the
// target has not registered are bounded per target, so that a peer naming
// points that do not exist cannot fill the process. Runs with tpr_lock held.
#include "command/commands.h"
#include "command/printers.h"

#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"
#include "registry/request_index.h"

#include <cstring>

using namespace ruved::detail;

namespace {

constexpr int32_t kMaxArgs = TP_ARGC_MAX;

// Requests of one target that may wait for test points it has not
// registered. A registered point never counts: each activation of it
// replaces the last, so those are bounded by what the target registered.
constexpr int32_t kMaxUnregisteredWaiting = TP_WAIT_UNREGISTERED_MAX;

template <std::size_t N>
bool terminated(const char (&field)[N]) {
    return strnlen(field, N) < N;
}

// The parameter checks in their order; each failure is reported with its
// expression and the verify kind (the block comes from another process). A
// field without its NUL within its width fails its check.
bool params_ok(const tp_cmdblk *cmd) {
    const char *tpid = cmd->tpc_tpid;
    const char *actid = cmd->tpc_actid;
    const char *target = cmd->tpc_tid;
    if (!TP_VERIFY(terminated(cmd->tpc_tpid) && tp_valid_id(tpid) && strlen(tpid) < TP_SSIZE,
                   "tp_valid_id(tpid) && (strlen(tpid) < TP_SSIZE)"))
        return false;
    if (!TP_VERIFY(terminated(cmd->tpc_actid) && tp_valid_id(actid) && strlen(actid) < TP_SSIZE,
                   "(actid == NULL) || (tp_valid_id(actid) && (strlen(actid) < TP_SSIZE))"))
        return false;
    if (!TP_VERIFY(
            terminated(cmd->tpc_tid) && tp_valid_id(target) && strlen(target) < TP_TARGET_SSIZE,
            "(target == NULL) || (tp_valid_id(target) && (strlen(target) < "
            "TP_TARGET_SSIZE))"))
        return false;
    return TP_VERIFY(cmd->tpc_delay >= 0 && cmd->tpc_count > 0 && cmd->tpc_repeat >= -1,
                     "(delay >= 0) && (count > 0) && (repeat >= -1)");
}

// Whether a new request for tpid, a test point hndl has not registered,
// would pass the bound; the waiting request it replaces makes room.
bool too_many_waiting(uint32_t hndl, const char *tpid) REQUIRES(registry_mutex) {
    if (requests_unbound_waiting(hndl) < kMaxUnregisteredWaiting) return false;
    const tp_actparms *old = requests_find(&tp_root.tpr_wait, hndl, tpid, TP_LIST_PREFIX);
    return old == nullptr || old->ap_tpdir != nullptr;
}

int32_t parameter_problem(char *sbuf, uint32_t bsize) {
    ClampRuleBuf reply(sbuf, bsize);
    reply.put("Request failed: parameter problem\n");
    return reply.result();
}

// Attaches pblk to iblk and puts it at the head of tpr_active. The block is
// expected to be unarmed (the earlier request of this handle and id went in
// the replacement step); a request still on it, which a differently spelled
// id can leave behind, is retired first so that the block and its request
// keep pointing at each other. An operator's abbreviation can bring this
// about, so it is reported with the verify kind.
void arm(tp_actparms *pblk, tp_iblk *iblk) REQUIRES(registry_mutex) {
    if (tp_actparms *old = load_relaxed(iblk->tpi_parms);
        !TP_VERIFY(old == nullptr, "(iblk == NULL) || (iblk->tpi_parms == NULL)")) {
        if (unlink_request(&tp_root.tpr_active, old)) {
            tp_actparms_free(old);
        } else {
            old->ap_index = nullptr;
            store_relaxed(iblk->tpi_parms, static_cast<tp_actparms *>(nullptr));
        }
    }
    const tp_actblk *deflt = iblk->tpi_action;
    if (pblk->ap_action == deflt) {
        TP_DBG(4, "%s matches idx %p\n", pblk->ap_id, static_cast<void *>(iblk));
    } else if (pblk->ap_action == nullptr) {
        pblk->ap_action = deflt;
        TP_DBG(5, "pick act=%s\n", deflt->tpa_name);
    } else {
        TP_DBG(4, "act=%s over act=%s\n", pblk->ap_action->tpa_name,
               deflt != nullptr ? deflt->tpa_name : "None");
    }
    pblk->ap_index = iblk;
    requests_push(&tp_root.tpr_active, pblk);
    store_relaxed(iblk->tpi_parms, pblk);
}

}  // namespace

namespace ruved::detail {

int32_t tp_activate_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex) {
    const uint32_t hndl = cmd->tpc_hndl;
    char *argv[kMaxArgs];
    int32_t argc = 0;
    if (!terminated(cmd->tpc_argvbuf)) {
        (void)TP_VERIFY_FAILED("strnlen(cmd->tpc_argvbuf, 64) < 64");
        return parameter_problem(sbuf, bsize);
    }
    // A split that stops early keeps the arguments found so far.
    (void)tp_argvbuf_to_argv(&argc, argv, kMaxArgs, cmd->tpc_argvbuf);
    if (argc != cmd->tpc_argc) {
        (void)TP_VERIFY_FAILED("newargc == cmd->tpc_argc");
        cmd->tpc_argc = argc;
    }
    const char *tpid = cmd->tpc_tpid;
    const char *actid = cmd->tpc_actid;
    TP_DBG(4, "buf=%p sz=%d fssh=%p tp=%.*s act=%.*s d=%d c=%d r=%d\n", static_cast<void *>(sbuf),
           static_cast<int32_t>(bsize), as_ptr(hndl), TP_SSIZE, tpid, TP_SSIZE, actid,
           cmd->tpc_delay, cmd->tpc_count, cmd->tpc_repeat);
    if (load_relaxed(tp_enabled) == 0) {
        TP_DBG(5, "set tp_enabled flag");
        store_relaxed(tp_enabled, int32_t{1});
    }
    if (!params_ok(cmd)) return parameter_problem(sbuf, bsize);

    ClampRuleBuf reply(sbuf, bsize);
    tp_listblk *entry = tp_tpid_find(hndl, tpid, TP_FIND_PREFIX);
    if (entry == nullptr && too_many_waiting(hndl, tpid)) {
        TP_DBG(5, "refused %s: %d requests wait for unregistered points\n", tpid,
               kMaxUnregisteredWaiting);
        reply.put("Request failed: %d requests already wait for test points not registered\n",
                  kMaxUnregisteredWaiting);
        return reply.result();
    }
    char **myargv = nullptr;
    const uint32_t argvsize = tp_alloc_argv(argc, argv, &myargv);

    if (tp_actparms *old = tp_actparms_listget(hndl, &tp_root.tpr_wait, tpid, TP_LIST_PREFIX)) {
        reply.put("Replacing previous wait request for %s\n", tpid);
        tp_actparms_free(old);
    }
    if (tp_actparms *old = tp_actparms_listget(hndl, &tp_root.tpr_active, tpid, TP_LIST_PREFIX)) {
        reply.put("Replacing previous active request for %s\n", tpid);
        tp_actparms_free(old);
    }

    auto *pblk = static_cast<tp_actparms *>(tp_malloc(sizeof(tp_actparms), TP_MKIND_PARMS));
    if (!TP_ASSERT(pblk != nullptr && (myargv != nullptr || argc == 0),
                   "pblk && (myargvbuf || (argc == 0))")) {
        if (pblk != nullptr) tp_mfree(pblk, sizeof(tp_actparms), TP_MKIND_PARMS);
        if (myargv != nullptr) tp_mfree(myargv, argvsize, TP_MKIND_ARGV);
        reply.put("Request failed: no memory\n");
        return reply.result();
    }

    std::memset(pblk, 0, sizeof *pblk);
    pblk->ap_handle = hndl;
    copy_id(pblk->ap_target, cmd->tpc_tid);
    pblk->ap_tpdir = entry;
    copy_id(pblk->ap_id, entry != nullptr ? entry->tpl_id : tpid);
    if (*actid != '\0') {
        copy_id(pblk->ap_actid, actid);
        pblk->ap_action = tp_action_find(hndl, actid, TP_FIND_PREFIX);
        if (pblk->ap_action == nullptr) {
            reply.put("\nWarning: Unresolved action %s req for TP %s\n", actid, tpid);
            TP_DBG(5, "%s no match for %s\n", tpid, actid);
        }
    }
    pblk->ap_delay = pblk->ap_rdelay = cmd->tpc_delay;
    pblk->ap_count = pblk->ap_rcount = cmd->tpc_count;
    pblk->ap_repeat = pblk->ap_rrepeat = cmd->tpc_repeat;
    if (myargv != nullptr) {
        pblk->ap_argc = argc;
        pblk->ap_argv = myargv;
        pblk->ap_argvsize = argvsize;
    }

    note_arming(hndl, pblk->ap_id);
    tp_iblk *iblk = entry != nullptr ? index_match_locked(hndl, entry) : nullptr;
    if (iblk != nullptr) {
        arm(pblk, iblk);
    } else {
        TP_DBG(4, "put %s on wait\n", tpid);
        requests_push(&tp_root.tpr_wait, pblk);
    }
    reply.put("Test point %s activated\n", tpid);
    TP_DBG(4, "tp_activate_cmd exit");
    return reply.result();
}

}  // namespace ruved::detail
