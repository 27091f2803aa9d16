// Requests and replies on the channel: rasc_req turns a request record into
// a header for the message service, one-way or waiting for the reply in the
// sender's buffer; rasc_isc_rrep takes replies the service hands to the
// reply callback; OD_MALLOC/OD_FREE allocate on-demand data buffers.
#include "channel/channel.h"
#include "platform/debug.h"
#include "platform/stdout_print.h"

#include <cstddef>
#include <cstdlib>

namespace {

static_assert(sizeof(rasc_msg) == sizeof(isc_msg_t) &&
                  offsetof(rasc_msg, sz) == offsetof(isc_msg_t, sz) &&
                  offsetof(rasc_msg, pad0) == offsetof(isc_msg_t, w10) + 1 &&
                  offsetof(rasc_msg, data) == offsetof(isc_msg_t, data),
              "the channel's header is the message service's header");

}  // namespace

namespace ruved::detail {

int32_t rasc_isc_rrep(void *ctxt, isc_msg_t *msg, void *reqx) {
    TP_DBG(5, "isc_rrep ctxt=%p msg=%p ty=%s reqx=%p\n", ctxt, static_cast<void *>(msg),
           msg != nullptr ? rasc_tyname(msg->ty) : "UNKNOWN", reqx);
    if (msg != nullptr) msg->cop = 0;
    return 0;
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

int32_t rasc_req(int32_t isch, const rasc_reqblk *req) {
    if (isch < 0) {
        TP_DBG(7, "isc not init\n");
        if (dbg_level() <= 7) stdout_printf("isc not init\n");
        return -2;
    }
    if (req == nullptr) {
        TP_DBG(7, "rasc_req: no request\n");
        return ISC_ERR_ARGS;
    }
    rasc_msg hdr{};
    hdr.ty = req->ty;
    hdr.tid = req->tid;
    hdr.cop = req->cop;
    hdr.sz = req->sz;
    hdr.data = req->data;
    isc_msg_t *msg = reinterpret_cast<isc_msg_t *>(&hdr);
    const int32_t handle = isch_get();
    int32_t rc;
    if (req->rpsz != 0) {
        rasc_msg rpdesc{};
        rpdesc.cop = req->cop;
        rpdesc.sz = req->rpsz;
        rpdesc.data = req->rpbuf;
        const isc_reqopt_t opt = {10, 0, reinterpret_cast<isc_msg_t *>(&rpdesc)};
        rc = isc_send_request(handle, msg, &opt);
        TP_DBG(5, "rasc_req R rc=%d ty=%s cop=%xh tid=%xh isch=%d rpsz=%d", rc,
               rasc_tyname(req->ty), req->cop, req->tid, handle, req->rpsz);
    } else {
        rc = isc_send_request(handle, msg, nullptr);
        TP_DBG(5, "rasc_req NR rc=%d ty=%s cop=%xh tid=%d isch=%d", rc, rasc_tyname(req->ty),
               req->cop, req->tid, handle);
    }
    return rc;
}

void *OD_MALLOC(size_t size) { return std::malloc(size); }
void OD_FREE(void *ptr) { std::free(ptr); }

}  // extern "C"
