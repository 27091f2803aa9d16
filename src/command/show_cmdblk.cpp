// Printer of a command block, used by tp_command's own trace and by tools.
// The block may come from another process: every text field is printed with
// a width bound, so a field without its NUL is never read past its end.
#include "command/printers.h"

#include "platform/debug.h"

using namespace ruved::detail;

extern "C" {

RUVED_API int32_t tp_cmdblk_show(char *buf, uint32_t size, const tp_cmdblk *cmd, int32_t stype) {
    TP_DBG(5, "buf=%p sz=%u cmd=%p stype=%d\n", static_cast<void *>(buf), size,
           static_cast<const void *>(cmd), stype);
    if (ReserveRuleBuf::lacks_reserve(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    if (is_full_or_header(stype)) {
        if (!b.put("Cmd Handle   %-15.15s %-15.15s Del Cnt Rpt flags Argc\n", "Test Point ID",
                   "Action ID") ||
            stype == TP_STYPE_HEADER)
            return b.result();
    }
    if (cmd == nullptr) {
        put_placeholder(b, stype, "[no action block]\n");
        return b.result();
    }
    if (is_row_or_full(stype)) {
        // The precision bounds what printf reads of each id field.
        if (!b.put("%2d  %p %-15.15s %-15.15s %3d %3d %3d %5d %d\n    Opt args:", cmd->tpc_cmd,
                   as_ptr(cmd->tpc_hndl), or_empty(cmd->tpc_tpid), or_empty(cmd->tpc_actid),
                   cmd->tpc_delay, cmd->tpc_count, cmd->tpc_repeat,
                   static_cast<int32_t>(cmd->tpc_flags), cmd->tpc_argc))
            return b.result();
    }
    if (cmd->tpc_argc != 0 &&
        !b.put(" %.*s", static_cast<int>(sizeof cmd->tpc_argvbuf), cmd->tpc_argvbuf))
        return b.result();
    b.put("\n");
    return b.result();
}

}  // extern "C"
