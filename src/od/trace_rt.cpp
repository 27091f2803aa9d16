// Real-time trace: the three roles registered on handle 31 (trace library,
// trace daemon, command line), the trace request, the framed answer stream
// of a traced process (open, meta begin, DID begin, data, DID end, meta
// end, close), and the handler of the trace kinds. Handle 31, the trace
// compression buffer and the trace reply word serve one stream at a time,
// on the serving thread. Handle 31's record is published once (od.h); a
// later call while its registration is held back registers that same
// record again.
#include "od/od.h"

#include "channel/channel.h"
#include "channel/route_handlers.h"
#include "platform/be32.h"
#include "platform/debug.h"
#include "platform/atomics.h"

#include <unistd.h>

#include <cstring>

namespace ruved::detail {
namespace {

constexpr uint32_t kCtxtTrace = 0x1f010004;
constexpr uint32_t kTraceReqTid = 3;

// The reply buffer of the open and close requests, cleared before each: a
// reply without bytes (the daemon's usual answer) then reads as 0, never as
// what an earlier reply left. The serving thread's: one stream at a time.
uint32_t trace_reply = 0;

rasod_app &trace_app() { return rasod_apps[RASOD_TRACE_ODH]; }
rasc_ctxt &trace_rec() { return rasc_slots[RASOD_TRACE_ODH]; }

void put_wire_rec(uint8_t *w, uint32_t ty, uint32_t mid, uint32_t subid) {
    put_be32(w, ty);
    put_be32(w + 4, mid);
    put_be32(w + 8, subid);
    put_be32(w + 12, 0);
    put_be32(w + 16, 0);
}

// rasod_req_file: the reply word when the request was answered (0: taken).
// A request that could not be delivered gives the message layer's negative
// result instead, so that an open that reaches no trace daemon stops the
// stream rather than letting it go out unframed.
uint32_t rasod_req_file(uint32_t ty, uint32_t mid, uint32_t subid) {
    alignas(4) uint8_t w[TRACE_RT_REC_WIRE_SIZE];
    put_wire_rec(w, ty, mid, subid);
    const int32_t isch = slot_isch(RASOD_TRACE_ODH);
    TP_DBG(5, "rasod_req_file ty=%xh isch=%d tid=%d", ty, isch, trace_app().sid);
    const rasc_reqblk req = {ty, trace_app().sid, w, sizeof w, &trace_reply, 4, ty};
    store_relaxed(trace_reply, 0u);
    if (const int32_t rc = rasc_req(isch, &req); rc != 0) {
        TP_DBG(5, "rasod_req_file ty=%xh not delivered rc=%d\n", ty, rc);
        return static_cast<uint32_t>(rc);
    }
    const uint32_t reply = load_relaxed(trace_reply);
    TP_DBG(5, "rasc_req Reply=%d", reply);
    return reply;
}

// Frees did's slot in app, if it holds one.
void forget_did(rasod_app &app, int32_t did) {
    for (int32_t &d : app.dids)
        if (d == did) d = -1;
}

// The stream between the open and the close of trace_rt_resp; a failure
// cuts it short (the close still follows).
void stream(rasod_app &app, const trace_rt_rec *rec, rasod_od *od) {
    const int32_t did = static_cast<int32_t>(od->did);
    if (rasod_meta_begin(&app, did) != 0) {
        TP_DBG(5, "trace_rt Fail send META BEGIN\n");
        return;
    }
    if (!od_has_did(&app, did) && od_begin_new(&app, did) != 0) {
        TP_DBG(7, "trace_rt Fail send DID BEGIN\n");
        return;
    }
    uint32_t sent = 0;
    if (rasod_def(&app, od, rec->ty, &sent) != 0) {
        TP_DBG(7, "trace_rt Fail od def\n");
        // Part of a zlib stream is out: plain bytes behind it would not
        // make one stream, so the stream is cut here.
        if (sent != 0) return;
        const int32_t rc = od_send_plain(&app, od, "trace_rt ");
        if (rc == -2) TP_DBG(7, "trace_rt Fail OD_MALLOC sz=%zd\n", kOdMaxMsg);
        if (rc != 0) return;
    }
    if (rasod_od_end(&app, did) != 0) {
        TP_DBG(7, "Ftrace_rt ail send DID END\n");
        return;
    }
    if (rasod_meta_end(&app, did) != 0) TP_DBG(7, "trace_rt Fail send META END\n");
}

}  // namespace

bool trace_rt_cmd(isc_msg_t *m) {
    rasod_app &app = trace_app();
    if (m->ty == RASC_TY_TRC || m->ty == 0x105 || m->ty == 0x205) return true;
    // Nothing of handle 31 is read before its registration is visible here.
    if (!published(&app)) return true;
    if (m->ty == ISC_RASTRACE_DATA) {
        TP_DBG(5, "trace_rt_cmd recv ISC_RASTRACE_DATA\n");
        switch (od_check(m)) {
            case OdCheck::Short:
                TP_DBG(7, "Fail:od_data isc sz=%d expected=%zd\n", m->sz, kOdHsz);
                return false;
            case OdCheck::SizeMismatch:
                TP_DBG(7, "Fail:od data isc sz=%d != (hsz=%zd + dsz=%d)\n", m->sz, kOdHsz,
                       dh_word(static_cast<const uint8_t *>(m->data) + kMsgHdrSize,
                               offsetof(rasod_dhdr, dsz4)));
                return false;
            case OdCheck::BadHeader:
                TP_DBG(7, "Fail:Invalid OD header\n");
                return false;
            case OdCheck::NoMid:
                TP_DBG(5, "Fail:Invalid OD mid=0\n");
                return false;
            case OdCheck::Ok:
                break;
        }
        const auto *dh = static_cast<const uint8_t *>(m->data) + kMsgHdrSize;
        const uint32_t did = dh_word(dh, offsetof(rasod_dhdr, did));
        const trace_rt_rec c = {ISC_RASTRACE_DATA, did & 0xFFFF, did >> 16,
                                m->sz - static_cast<uint32_t>(kMsgHdrSize),
                                reinterpret_cast<const rasod_dhdr *>(dh)};
        if (app.reg.trace_client_cb != nullptr) app.reg.trace_client_cb(m->ty, &c);
        return true;
    }
    // The record kinds: a payload shorter than the record, or a role without
    // the callback, is answered and otherwise ignored.
    if (m->data == nullptr || m->sz < TRACE_RT_REC_WIRE_SIZE) {
        TP_DBG(7, "trace_rt_cmd ty=%xh short record sz=%d\n", m->ty, m->sz);
        return true;
    }
    const auto *w = static_cast<const uint8_t *>(m->data);
    const trace_rt_rec c = {get_be32(w), get_be32(w + 4), get_be32(w + 8), get_be32(w + 12),
                            nullptr};
    switch (m->ty) {
        case ISC_RASTRACE_OD:
            TP_DBG(5, "trace_rt_cmd send ISC_RASTRACE_OD");
            if (app.reg.trace_server_cb != nullptr) app.reg.trace_server_cb(ISC_RASTRACE_OD, &c);
            break;
        case ISC_RASTRACE_OPEN:
            TP_DBG(5, "trace_rt_cmd recv ISC_RASTRACE_OPEN ty=%xh mid=%d subid=%d\n", c.ty, c.mid,
                   c.subid);
            if (app.reg.trace_client_cb != nullptr) app.reg.trace_client_cb(m->ty, &c);
            break;
        case ISC_RASTRACE_CLOSE:
            TP_DBG(5, "trace_rt_cmd recv ISC_RASTRACE_CLOSE ty=%xh mid=%d subid=%d\n", c.ty, c.mid,
                   c.subid);
            if (app.reg.trace_client_cb != nullptr) app.reg.trace_client_cb(m->ty, &c);
            break;
        default:
            break;
    }
    return true;
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

int32_t trace_rt_register(const rasod_regrec *reg) EXCLUDES(channel_mutex) {
    if (reg == nullptr) {
        TP_DBG(7, "trace_rt_register: no record\n");
        return -1;
    }
    MutexLock lock(channel_mutex);
    if (iscfd_get() == 256) iscfd_set(-1);
    rasod_app &app = trace_app();
    rasc_ctxt &rec = trace_rec();
    if (load_relaxed(rec.isch) >= 0 && load_relaxed(app.sid) != 0) {
        TP_DBG(7, RASC_IDENT_FMT " mid=%d already traceod_reg isch=%d\n", RASC_IDENT_ARGS(reg),
               reg->mid, rec.isch);
        return RASOD_TRACE_ODH;
    }
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    if (load_relaxed(app.sid) == 0) {
        app.odh = RASOD_TRACE_ODH;
        app.reg = *reg;
        app.dseq = 0;
        app.tid = 0;
        od_clear_dids(&app);
        store_release(app.sid, pid);
    } else {
        // Held back: the serving thread may already read the published
        // record, so it stays as it is and is registered again.
        TP_DBG(5, RASC_IDENT_FMT " registers again\n", RASC_IDENT_ARGS(&app.reg));
    }
    const rasod_regrec &kept = app.reg;
    rec.ctxt = kCtxtTrace;
    std::memcpy(rec.class_, kept.class_, TP_IDENT_SIZE);
    rec.type = RASC_TY_TRC;
    rec.cnt = 0;
    rec.oid = pid;
    store_relaxed(rec.isch, -1);
    if (kept.trace_server_cb != nullptr) {
        TP_DBG(5, RASC_IDENT_FMT " traceod-tracelib\n", RASC_IDENT_ARGS(&kept));
        rec.tarr[rec.cnt++] = {0x105, 0x213, pid, pid};
        rec.tarr[rec.cnt++] = {ISC_RASTRACE_OD, 0x213, pid, pid};
    } else if (kept.trace_client_cb != nullptr) {
        TP_DBG(5, RASC_IDENT_FMT " traceod-traced\n", RASC_IDENT_ARGS(&kept));
        for (uint32_t ty : {0x205u, ISC_RASTRACE_OPEN, ISC_RASTRACE_CLOSE, ISC_RASTRACE_DATA})
            rec.tarr[rec.cnt++] = {ty, 0x13, 0, 0};
    } else {
        TP_DBG(7, RASC_IDENT_FMT " traceod-CLI \n", RASC_IDENT_ARGS(&kept));
    }
    od_set_handler(OdRoute::Trace, trace_rt_cmd);
    app.rasch = rasc_register_locked(&rec);
    TP_DBG(5, "trace_rt_register isch=%d\n", rec.isch);
    return 0;
}

int32_t trace_rt_req(uint32_t mid, uint32_t subid) {
    alignas(4) uint8_t w[TRACE_RT_REC_WIRE_SIZE];
    put_wire_rec(w, ISC_RASTRACE_OD, mid, subid);
    rasod_app &app = trace_app();
    // Before a registration is visible here, its identity is not read.
    static const rasod_regrec kNone{};
    const rasod_regrec &named = published(&app) ? app.reg : kNone;
    const int32_t isch = slot_isch(RASOD_TRACE_ODH);
    TP_DBG(5, "trc OD NR " RASC_IDENT_FMT " ty=%xh mid=%d subid=%d tid=%d isch=%d",
           RASC_IDENT_ARGS(&named), ISC_RASTRACE_OD, mid, subid, kTraceReqTid, isch);
    const rasc_reqblk req = {ISC_RASTRACE_OD, kTraceReqTid, w, sizeof w, nullptr, 0, 0};
    return rasc_req(isch, &req) < 0 ? -1 : 0;
}

void trace_rt_resp(const trace_rt_rec *rec, rasod_od *od) {
    rasod_app &app = trace_app();
    if (rec == nullptr || od == nullptr || !published(&app)) return;
    TP_DBG(5, "trace rt start mid=%d sid=%d", rec->mid, rec->subid);
    if (rasod_req_file(ISC_RASTRACE_OPEN, rec->mid, rec->subid) != 0) {
        TP_DBG(7, "trace_rt Fail send OPEN\n");
        return;
    }
    od->did = rec->subid << 16 | rec->mid;
    stream(app, rec, od);
    // Each stream is framed on its own: a stream cut short (or a DID begin
    // that failed) must not leave its data id begun, or the next stream for
    // it would go without a DID begin and 32 such ids would end tracing.
    forget_did(app, static_cast<int32_t>(od->did));
    if (rasod_req_file(ISC_RASTRACE_CLOSE, rec->mid, rec->subid) != 0)
        TP_DBG(7, "trace_rt Fail to CLOSE\n");
}

}  // extern "C"
