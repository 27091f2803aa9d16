// tp_command: the frame around every command. It checks its arguments,
// resolves a target id to its handle, passes the interpreter's own test
// point "tp_command_dbg:" and dispatches by command code (the keyword
// commands, then the per-point ones past TP_CMD_MAX that no keyword names). Resolution and the
// command body each run under tpr_lock; the test point is passed between
// them with no lock held, since its action may run on this thread. The
// channel's test point command runs this interpreter through the runner
// installed here when the library is loaded.
#include "command/commands.h"
#include "command/reply_rules.h"
#include "command/own_point.h"
#include "command/printers.h"

#include "channel/route_handlers.h"
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"

#include <tvo/switch.h>

#include <cstring>

using namespace ruved::detail;

namespace {

// The id text lives at one address for the life of the process: it is the
// key of the test point's run-time index block.
constexpr char kCmdDbgId[] = "tp_command_dbg:";

// Action argument of the interpreter's own test point: the library never
// reads or writes it; an action armed there gets its address.
int32_t cmd_dbg_scratch;

// The trigger path, installed by the client (own_point.h).
PointPass own_point_pass = nullptr;

void pass_cmd_dbg_point() EXCLUDES(registry_mutex) {
    if (load_relaxed(tp_enabled) == 0) return;
    const PointPass pass = load_acquire(own_point_pass);
    if (pass == nullptr) return;
    const int sw = getMySwitch();
    const uint32_t hndl = sw >= 0 && sw < TP_SWITCH_SLOTS ? load_relaxed(tp_hndl[sw]) : 0;
    (void)pass(hndl, kCmdDbgId, "*", &cmd_dbg_scratch);
}

using Body = int32_t (*)(char *, uint32_t, tp_cmdblk *);

// Indexed by command code; TP_CMD_NOTUSED and the no-match code TP_CMD_MAX
// have no body. A call through the table is not checked (the analysis does
// not follow function pointers): each body says it needs tpr_lock, and
// tp_command calls them with it held.
constexpr Body kBodies[] = {nullptr,     tp_activate_cmd, tp_enable_cmd, tp_disable_cmd,
                            tp_show_cmd, nullptr,         tp_disarm_cmd, tp_query_cmd};
constexpr uint32_t kCodes = sizeof kBodies / sizeof kBodies[0];
static_assert(kCodes == TP_CMD_QUERY + 1 && TP_CMD_DISARM == TP_CMD_MAX + 1);

// Fills cmd->tpc_hndl from the target id when only the id was given.
// Returns false when the id names no target directory; an id field without
// its NUL names none.
bool resolve_target(tp_cmdblk *cmd) EXCLUDES(registry_mutex) {
    if (cmd->tpc_hndl != 0 || cmd->tpc_tid[0] == '\0') return true;
    const int width = static_cast<int>(sizeof cmd->tpc_tid);
    bool found = false;
    if (strnlen(cmd->tpc_tid, sizeof cmd->tpc_tid) < sizeof cmd->tpc_tid) {
        RegistryLock lock;
        found = tp_handle_find(cmd->tpc_tid, &cmd->tpc_hndl, nullptr) == 0;
    }
    if (found)
        TP_DBG(4, "tid=%.*s hndl=%p\n", width, cmd->tpc_tid, as_ptr(cmd->tpc_hndl));
    else
        TP_DBG(4, "tid=%.*s unknown\n", width, cmd->tpc_tid);
    return found;
}

// Runs when the library is loaded, before any request can reach the channel.
[[gnu::constructor]] void serve_test_point_commands() { set_command_runner(tp_command); }

}  // namespace

void ruved::detail::set_own_point_pass(PointPass pass) { store_release(own_point_pass, pass); }

extern "C" {

RUVED_API int32_t tp_command(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) EXCLUDES(registry_mutex) {
    if (cmd == nullptr) return 0;
    if (bsize == 0) {
        // The RAS path passes the length a requester sent.
        (void)TP_VERIFY(bsize, "bsize");
        TP_DBG(6, "tp_command: bsize is 0\n");
        return 0;
    }
    if (sbuf == nullptr) {
        (void)TP_ASSERT(sbuf);
        TP_DBG(6, "tp_command: sbuf is NULL\n");
        return 0;
    }
    if (dbg_level() < 2) {
        char scratch[256];
        tp_cmdblk_show(scratch, sizeof scratch, cmd, TP_STYPE_FULL);
        TP_DBG(1, "cmdblk=%s\n", scratch);
    }
    if (!resolve_target(cmd)) {
        // Too small even for the notice: the reply is empty text, never the
        // buffer's earlier contents.
        if (ReserveRuleBuf::lacks_reserve(bsize)) {
            sbuf[0] = '\0';
            return static_cast<int32_t>(bsize);
        }
        ReserveRuleBuf reply(sbuf, bsize);
        reply.put("Unknown targetid: %.*s\n", static_cast<int>(sizeof cmd->tpc_tid), cmd->tpc_tid);
        return reply.result();
    }
    pass_cmd_dbg_point();
    const uint32_t code = static_cast<uint32_t>(cmd->tpc_cmd);
    if (code == TP_CMD_NOTUSED) {
        pass_cmd_dbg_point();
        return 0;
    }
    if (code >= kCodes || kBodies[code] == nullptr) {
        (void)TP_VERIFY_FAILED("0");
        return 0;
    }
    // A reply that is cut before its first byte still reads as empty text.
    sbuf[0] = '\0';
    RegistryLock lock;
    return kBodies[code](sbuf, bsize, cmd);
}

}  // extern "C"
