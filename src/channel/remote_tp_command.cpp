// The remote test point command: the command block carried in a test point
// command payload is run by the interpreter (the runner the command
// subsystem installs, route_handlers.h) into the payload's own text buffer,
// within the room the sender granted and never beyond the buffer, and the
// whole payload goes back as the reply.
#include "channel/channel.h"
#include "channel/route_handlers.h"
#include "platform/be32.h"
#include "platform/debug.h"

#include <ruved/tp_cmd.h>

#include <cstring>

using namespace ruved::detail;

extern "C" int32_t tp_cmd(rasc_msg *msg, void **reply_data) {
    if (msg == nullptr || msg->sz != RASC_TPCMD_SIZE || msg->data == nullptr) {
        TP_DBG(7, "Err isc sz=%d tp u/lib\n", msg != nullptr ? static_cast<int32_t>(msg->sz) : -1);
        return -1;
    }
    uint8_t *p = static_cast<uint8_t *>(msg->data);
    char *sbuf = reinterpret_cast<char *>(p + RASC_TPCMD_SBUF_OFF);
    const int32_t granted = static_cast<int32_t>(get_be32(p + RASC_TPCMD_LEN_OFF));
    TP_DBG(4, "tp sz=%d tpp=%p sbuf=%p len=%d \n", static_cast<int32_t>(msg->sz), msg->data,
           static_cast<void *>(sbuf), granted);
    const uint32_t room = granted >= 0 && granted <= RASC_TPCMD_SBUF_SIZE
                              ? static_cast<uint32_t>(granted)
                              : static_cast<uint32_t>(RASC_TPCMD_SBUF_SIZE);
    // The payload may sit at any address: the block is run from an aligned
    // copy and stored back as the interpreter left it.
    tp_cmdblk cmd;
    std::memcpy(&cmd, p + RASC_TPCMD_CMDBLK_OFF, sizeof cmd);
    int32_t len = 0;
    if (room == 0) {
        // No room granted: the interpreter would refuse the block with an
        // assertion report, which a peer must not be able to provoke.
        TP_DBG(7, "tp len=0: no room for a reply\n");
        (void)TP_VERIFY_FAILED("len > 0");
    } else {
        const CommandRunner run = command_runner();
        len = run != nullptr ? run(sbuf, room, &cmd) : -1;
        std::memcpy(p + RASC_TPCMD_CMDBLK_OFF, &cmd, sizeof cmd);
    }
    if (len < 0) {
        TP_DBG(7, "Err tp_command\n");
        len = 0;
    }
    put_be32(p + RASC_TPCMD_LEN_OFF, static_cast<uint32_t>(len));
    TP_DBG(4, "ret len=%d\n", len);
    if (reply_data != nullptr) *reply_data = msg->data;
    return RASC_TPCMD_SIZE;
}
