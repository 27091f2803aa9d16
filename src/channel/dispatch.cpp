// The request callback of the channel. Until message types are routed to
// their handlers, every request is answered as an unrecognised one: an empty
// reply (size 0, no data, cop 0) when the sender waits for one.
#include "channel/channel.h"
#include "platform/debug.h"

namespace ruved::detail {

int32_t rasc_isc_rreq(void *ctxt, isc_msg_t *msg, int32_t reqh) {
    TP_DBG(5, "rasc_isc_rreq U ty=%xh cop=%xh ctxt=%xh reqh=%xh",
           msg != nullptr ? msg->ty : 0xFFFFFFFFu, msg != nullptr ? msg->cop : 0u,
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctxt)), static_cast<uint32_t>(reqh));
    if (msg == nullptr || reqh == -1) return 0;
    msg->sz = 0;
    msg->data = nullptr;
    msg->cop = 0;
    TP_DBG(5, "rasc_isc_rreq send reply reqh=%xh sz=%d pad0=%xh\n", static_cast<uint32_t>(reqh), 0,
           msg->w10[1]);
    isc_send_reply(isch_get(), msg, reqh);
    return 0;
}

}  // namespace ruved::detail
