// The resource-monitor command: a request naming this process's id starts
// or stops memory-allocation tracing (through the switch the client
// installs, route_handlers.h); one for another process, of the wrong size or
// without a payload is answered and otherwise ignored.
#include "channel/channel.h"
#include "channel/route_handlers.h"
#include "platform/be32.h"
#include "platform/debug.h"

#include <unistd.h>

#include <cstring>

namespace ruved::detail {

int32_t rasc_rm_cmd(isc_msg_t *msg, void **reply) {
    if (msg->sz != RASC_RMCMD_SIZE) {
        TP_DBG(5, "Err rasc_rm sz=%d\n", static_cast<int32_t>(msg->sz));
        return 0;
    }
    const uint8_t *p = static_cast<const uint8_t *>(msg->data);
    if (p == nullptr) {
        TP_DBG(5, "Err rasc_rm NULL\n");
        return 0;
    }
    const int32_t pid = static_cast<int32_t>(get_be32(p + RASC_RMCMD_PID_OFF));
    const int32_t own = static_cast<int32_t>(getpid());
    if (pid != own) {
        TP_DBG(5, "Err pid=%d %d\n", pid, own);
        return 0;
    }
    const uint32_t op = get_be32(p + RASC_RMCMD_OP_OFF);
    // The name field need not end in a NUL: ras_mtrace gets a bounded copy.
    char name[RASC_RMCMD_NAME_SIZE + 1] = {};
    std::memcpy(name, p + RASC_RMCMD_NAME_OFF, RASC_RMCMD_NAME_SIZE);
    if (const MtraceSwitch *sw = mtrace_switch()) {
        if (op == RASC_RM_START) sw->start(name);
        if (op == RASC_RM_STOP) sw->stop();
    }
    *reply = msg->data;
    return 0;
}

}  // namespace ruved::detail
