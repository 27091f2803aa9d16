// Sending one on-demand data message on a registration's channel record,
// waiting for the receiver's acknowledgement, and the two fixed messages
// built from the formats: a meta record and a data id's end.
#include "od/od.h"

#include "channel/channel.h"
#include "platform/atomics.h"
#include "platform/debug.h"

namespace ruved::detail {

int32_t od_send(rasod_app *app, uint8_t *msg, uint32_t dsz) {
    // A free handle has no channel record of its own to send on.
    if (load_acquire(app->sid) == 0 || app->odh >= RASOD_NAPPS) {
        TP_DBG(7, "Fail:OD handle odh=%d not registered\n", app->odh);
        return -1;
    }
    const uint32_t ty = od_msg_ty(app);
    od_fill_msghdr(msg, app, ty);
    uint32_t reply = 0;
    const rasc_reqblk req = {ty, app->tid, msg, static_cast<uint32_t>(kOdHsz + round4(dsz)), &reply,
                             4,  app->dseq};
    const int32_t rc = rasc_req(slot_isch(app->odh), &req);
    if (rc < 0) {
        TP_DBG(5, "Fail=%d to OD data\n", rc);
        return rc;
    }
    return 0;
}

int32_t od_send_meta(rasod_app *app, uint32_t did, uint8_t att, uint32_t zdsz, uint8_t kind,
                     const char *name) {
    alignas(4) uint8_t msg[kMetaMsgSize] = {};
    RASOD_DMETA(reinterpret_cast<rasod_meta *>(msg + kOdHsz), kind, name);
    RASOD_DHDR(msg + kMsgHdrSize, app, did, sizeof(rasod_meta), att, 0, zdsz);
    return od_send(app, msg, sizeof(rasod_meta));
}

int32_t od_send_did_end(rasod_app *app, uint32_t did) {
    alignas(4) uint8_t msg[kOdHsz] = {};
    RASOD_DHDR(msg + kMsgHdrSize, app, did, 0, RASOD_ATT_DID_END, 0, 0);
    return od_send(app, msg, 0);
}

}  // namespace ruved::detail
