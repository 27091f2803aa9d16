// The enable and disable commands: they switch the process-wide tp_enabled
// flag; disable also drops every request of the command's handle and clears
// the flag only when no request of any handle is left. Run with tpr_lock held.
#include "command/commands.h"
#include "command/printers.h"

#include "platform/atomics.h"
#include "platform/debug.h"

#include <ruved/tp_registry.h>

using namespace ruved::detail;

namespace ruved::detail {

int32_t tp_enable_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex) {
    TP_DBG(4, "buf=%p sz=%d fssh=%p\n", static_cast<void *>(sbuf), static_cast<int32_t>(bsize),
           as_ptr(cmd->tpc_hndl));
    store_relaxed(tp_enabled, int32_t{1});
    ClampRuleBuf reply(sbuf, bsize);
    reply.put("Enabled\n");
    return reply.result();
}

int32_t tp_disable_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex) {
    TP_DBG(4, "disable %p\n", as_ptr(cmd->tpc_hndl));
    (void)tp_actparms_freelists(cmd->tpc_hndl);
    ClampRuleBuf reply(sbuf, bsize);
    if (tp_root.tpr_wait == nullptr && tp_root.tpr_active == nullptr) {
        store_relaxed(tp_enabled, int32_t{0});
        reply.put("Disabled\n");
    } else {
        reply.put("TP is in waitting or active state\n");
    }
    return reply.result();
}

}  // namespace ruved::detail
