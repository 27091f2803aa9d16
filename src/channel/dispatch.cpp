// The request callback of the channel: every request the message service
// delivers to this process is routed by its whole ty word through one table,
// run to completion on the serving thread, and answered by rewriting the
// received header (size, data, cop 0) unless the sender asked for no reply.
// Rows whose work belongs to a higher subsystem (test point commands,
// memory-allocation tracing, on-demand data and trace) reach it through the
// handlers that subsystem installs (route_handlers.h); without one they
// answer as a handler that does nothing would.
#include "channel/channel.h"
#include "channel/route_handlers.h"
#include "platform/debug.h"
#include "platform/serving.h"

#include <tvo/trace.h>

#include <sys/types.h>

#include <array>

namespace ruved::detail {
namespace {

// A row's handler: runs the request and returns the reply size; it may set
// *reply (initially null) to the reply payload.
using Handler = int32_t (*)(isc_msg_t *msg, void **reply);

constexpr uint32_t kOdDumpRequestSize = 160;

int32_t route_tp_command(isc_msg_t *msg, void **reply) {
    return tp_cmd(reinterpret_cast<rasc_msg *>(msg), reply);
}

// The reply to a notice says nothing of how the trace service took it (size
// 0, no data): a notice it refused is traced.
int32_t route_trace_config(isc_msg_t *msg, void **) {
    if (const int32_t rc = trace_config_notify(msg); rc != 0)
        TP_DBG(7, "Fail trace_config_notify rc=%d\n", rc);
    return 0;
}

int32_t route_trace_debug(isc_msg_t *msg, void **) {
    if (const int32_t rc = trace_debug_notify(msg); rc != 0)
        TP_DBG(7, "Fail trace_debug_notify rc=%d\n", rc);
    return 0;
}

// The on-demand data and trace kinds: size 0, with the received payload
// unless the handler refused the message.
int32_t route_od(OdRoute route, isc_msg_t *msg, void **reply) {
    const OdHandler handler = od_handler(route);
    if (handler == nullptr || handler(msg)) *reply = msg->data;
    return 0;
}

int32_t route_od_dump(isc_msg_t *msg, void **reply) {
    if (msg->sz != kOdDumpRequestSize) {
        TP_DBG(7, "rasod_cmd server isc err sz=%d exp=%zd\n", static_cast<int32_t>(msg->sz),
               static_cast<ssize_t>(kOdDumpRequestSize));
        return 0;
    }
    return route_od(OdRoute::DumpRequest, msg, reply);
}

int32_t route_od_data(isc_msg_t *msg, void **reply) { return route_od(OdRoute::Data, msg, reply); }

int32_t route_trace(isc_msg_t *msg, void **reply) { return route_od(OdRoute::Trace, msg, reply); }

// ty 2: an on-demand data message without an operation.
int32_t route_od_noop(isc_msg_t *msg, void **reply) {
    *reply = msg->data;
    return 0;
}

struct Route {
    uint32_t ty;
    Handler handler;
};

// Every ty the channel knows; any other is answered with size 0 and no data.
constexpr std::array<Route, 14> kRoutes = {{
    {0x001, route_tp_command},
    {0x004, rasc_rm_cmd},
    {0x006, route_trace_config},
    {0x008, route_trace_debug},
    {0x102, route_od_dump},
    {0x202, route_od_data},
    {0x002, route_od_noop},
    {0x305, route_trace},
    {0x405, route_trace},
    {0x505, route_trace},
    {0x605, route_trace},
    {0x005, route_trace},
    {0x105, route_trace},
    {0x205, route_trace},
}};

constexpr bool routes_distinct() {
    for (size_t i = 0; i < kRoutes.size(); ++i)
        for (size_t j = i + 1; j < kRoutes.size(); ++j)
            if (kRoutes[i].ty == kRoutes[j].ty) return false;
    return true;
}
static_assert(routes_distinct(), "each message type has one row");

Handler handler_of(uint32_t ty) {
    for (const Route &r : kRoutes)
        if (r.ty == ty) return r.handler;
    return nullptr;
}

}  // namespace

// A null message has no header to route or to answer: it is traced (ty
// shown as -1) and dropped.
int32_t rasc_isc_rreq(void *ctxt, isc_msg_t *msg, int32_t reqh) {
    const ServingScope serving;
    void *reply = nullptr;
    TP_DBG(5, "rasc_isc_rreq U ty=%xh cop=%xh ctxt=%xh reqh=%xh",
           msg != nullptr ? msg->ty : 0xFFFFFFFFu, msg != nullptr ? msg->cop : 0u,
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctxt)), static_cast<uint32_t>(reqh));
    if (msg == nullptr) return 0;
    const Handler handler = handler_of(msg->ty);
    const int32_t size = handler != nullptr ? handler(msg, &reply) : 0;
    if (reqh == -1) return 0;
    msg->sz = static_cast<uint32_t>(size);
    msg->data = reply;
    msg->cop = 0;
    TP_DBG(5, "rasc_isc_rreq send reply reqh=%xh sz=%d pad0=%xh\n", static_cast<uint32_t>(reqh),
           size, msg->w10[1]);
    // The callback's result means nothing to the service, and the sender's
    // own wait ends without the reply: a reply that did not go is traced.
    if (const int32_t rc = isc_send_reply(isch_get(), msg, reqh); rc != 0)
        TP_DBG(7, "Fail isc_send_reply reqh=%xh ty=%xh rc=%d\n", static_cast<uint32_t>(reqh),
               msg->ty, rc);
    return 0;
}

}  // namespace ruved::detail
