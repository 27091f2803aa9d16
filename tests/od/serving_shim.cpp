// Test-only stand-in for the channel's request callback until the library's
// dispatcher routes the on-demand data and trace kinds: it hands those kinds
// to the installed handlers and answers as the dispatcher will (size 0, the
// received payload unless the handler refused the message). Linked ahead of
// the internal archive, it takes the place of the archive's callback.
#include "channel/channel.h"
#include "channel/od_hooks.h"

namespace ruved::detail {

int32_t rasc_isc_rreq(void *, isc_msg_t *msg, int32_t reqh) {
    if (msg == nullptr) return 0;
    OdHandler h = nullptr;
    bool keep = true;
    switch (msg->ty) {
        case 0x102:
            if (msg->sz == 160)
                h = od_handler(OdRoute::DumpRequest);
            else
                keep = false;
            break;
        case 0x202:
            h = od_handler(OdRoute::Data);
            break;
        case 5:
        case 0x105:
        case 0x205:
        case 0x305:
        case 0x405:
        case 0x505:
        case 0x605:
            h = od_handler(OdRoute::Trace);
            break;
        default:
            keep = false;
            break;
    }
    if (h != nullptr) keep = h(msg);
    if (reqh == -1) return 0;
    msg->sz = 0;
    if (!keep) msg->data = nullptr;
    msg->cop = 0;
    isc_send_reply(isch_get(), msg, reqh);
    return 0;
}

}  // namespace ruved::detail
