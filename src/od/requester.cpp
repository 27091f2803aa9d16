// The requester side of on-demand data: rasod_request_od (event-log
// entries, local meta records, the dump request, the wait with its
// once-a-second polling), the data handler that checks every message and
// hands it to the requester's client callback, and the transaction table
// whose begin/end bookkeeping the wait relies on.
//
// The table is shared by the waiting thread (clearing, polling) and the
// serving thread (bookkeeping) without a lock: the words both touch (mid,
// begin, end) are relaxed atomics; identities and data ids are touched by
// the serving thread only, and an entry with mid 0 is free whatever they say.
#include "od/od.h"

#include "channel/channel.h"
#include "platform/be32.h"
#include "platform/debug.h"
#include "platform/atomics.h"

#include <tvo/rasevt.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ruved::detail {
namespace {

constexpr int kTids = 1024;
constexpr uint32_t kEvtRasod = 0x1041002c;
constexpr uint32_t kLocalMetaLen = 112;  // data header and meta record

struct rasod_tid {
    rasod_ident id;  // producer identity as received (num big-endian)
    uint32_t mid;    // 0: free
    uint32_t did;
    uint32_t begin;
    uint32_t end;
};
rasod_tid rasod_tids[kTids];

bool pending(rasod_tid &t) {
    return load_relaxed(t.mid) != 0 && (load_relaxed(t.begin) == 0 || load_relaxed(t.end) == 0);
}

[[gnu::format(printf, 2, 3)]] void evlog(int line, const char *fmt, ...) {
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    rasevt_hndl_t h = {};
    (void)rasevt_gethndl_internal(&h);
    rasevt_hndl_t copy = h;
    (void)rasevt_log2("tp_client", "rasod_request_od", line, "TVO", &copy, 0, 0, kEvtRasod, text);
}

// Hands the requester's own meta record (att, name) to its client callback.
int32_t local_meta(rasod_app *app, uint8_t att, uint8_t cause, const char *name) {
    alignas(4) uint8_t msg[kMetaMsgSize] = {};
    od_fill_msghdr(msg, app, RASOD_DATA);
    RASOD_DHDR(msg + kMsgHdrSize, app, 0, sizeof(rasod_meta), att, 0, 0);
    RASOD_DMETA(reinterpret_cast<rasod_meta *>(msg + kOdHsz), cause, name);
    const rasod_cbinfo info = {kLocalMetaLen,
                               reinterpret_cast<const rasod_dhdr *>(msg + kMsgHdrSize), 0};
    return app->reg.client_cb(app->reg.cb_arg, &info);
}

// The producer fields of a data header at dh.
struct Producer {
    const rasod_ident *id;
    uint32_t mid, did;
    uint8_t att;
};

Producer producer_of(const uint8_t *dh) {
    return {reinterpret_cast<const rasod_ident *>(dh + offsetof(rasod_dhdr, id)),
            dh_word(dh, 0) & 0xFFFF, dh_word(dh, offsetof(rasod_dhdr, did)),
            dh[offsetof(rasod_dhdr, att)]};
}

bool same_producer(const rasod_tid &t, const Producer &p) {
    return std::strncmp(t.id.class_, p.id->class_, sizeof t.id.class_) == 0 &&
           std::strncmp(t.id.unit, p.id->unit, sizeof t.id.unit) == 0 &&
           std::memcmp(&t.id.num, &p.id->num, sizeof t.id.num) == 0;
}

#define PRODUCER_FMT "%.16s%.16s:%.16s mid=%d did=%xh"
#define PRODUCER_ARGS(p) (p).id->class_, (p).id->unit, (p).id->instance, (p).mid, (p).did

// The begin/end bookkeeping of an accepted message; false when it failed.
bool rasod_update_tid(const uint8_t *dh) {
    const Producer p = producer_of(dh);
    rasod_tid *e = nullptr;
    for (rasod_tid &t : rasod_tids) {
        if (load_relaxed(t.mid) == p.mid && t.did == p.did && same_producer(t, p)) {
            e = &t;
            TP_DBG(4, "Found tid " PRODUCER_FMT "\n", PRODUCER_ARGS(p));
            break;
        }
    }
    if (e == nullptr) {
        for (rasod_tid &t : rasod_tids) {
            if (load_relaxed(t.mid) == 0) {
                e = &t;
                break;
            }
        }
        if (e == nullptr) {
            TP_DBG(7, "Fail:find/get tid  " PRODUCER_FMT "\n", PRODUCER_ARGS(p));
            return false;
        }
        std::memcpy(&e->id, p.id, sizeof e->id);
        e->did = p.did;
        store_relaxed(e->begin, 0u);
        store_relaxed(e->end, 0u);
        store_relaxed(e->mid, p.mid);
        TP_DBG(5, "New tid " PRODUCER_FMT "\n", PRODUCER_ARGS(p));
    }
    const uint32_t begin = load_relaxed(e->begin), end = load_relaxed(e->end);
    switch (p.att) {
        case RASOD_ATT_DID_BEGIN:
            if (begin != 0) {
                TP_DBG(7, "Fail:mid=%d did=%xh BEGIN rcvd\n", p.mid, p.did);
                return false;
            }
            store_relaxed(e->begin, 1u);
            return true;
        case RASOD_ATT_DID_END:
            if (begin == 0 || end != 0) {
                TP_DBG(7, "Fail:mid=%d did=%xh BEGIN=%d END=%d\n", p.mid, p.did, begin, end);
                return false;
            }
            store_relaxed(e->end, 1u);
            return true;
        case RASOD_ATT_DATA:
            if (end != 0 || begin == 0) {
                TP_DBG(7, "Fail:mid=%d BEGIN not rcvd or already recv END\n", p.mid);
                return false;
            }
            return true;
        default:
            return true;
    }
}

// Whether the message service took the dump request: sent, or delivered to
// no producer or only to some. A request that reached no producer is judged
// by the wait (it completes, nothing having begun); one that never left the
// process (no handle, no bus) has failed.
bool request_left(int32_t rc) { return rc == 0 || rc == ISC_ERR_NOPEER || rc == ISC_ERR_PARTIAL; }

// The unit text of an identity read as a decimal number.
int unit_number(const char *unit) {
    char buf[17] = {};
    std::memcpy(buf, unit, 16);
    return std::atoi(buf);
}

}  // namespace

void od_clear_tids() {
    for (rasod_tid &t : rasod_tids) {
        store_relaxed(t.mid, 0u);
        store_relaxed(t.begin, 0u);
        store_relaxed(t.end, 0u);
    }
}

bool rasod_recv_data(isc_msg_t *m) {
    TP_DBG(5, "recv RASOD_DATA\n");
    switch (od_check(m)) {
        case OdCheck::Short:
            TP_DBG(5, "od_client isc sz=%d expected=%zd\n", m->sz, kOdHsz);
            return false;
        case OdCheck::SizeMismatch:
            TP_DBG(5, "od client isc sz=%d hsz=%zd dsz=%d\n", m->sz, kOdHsz,
                   dh_word(static_cast<const uint8_t *>(m->data) + kMsgHdrSize,
                           offsetof(rasod_dhdr, dsz4)));
            return false;
        case OdCheck::BadHeader:
            TP_DBG(5, "Fail:Invalid OD header\n");
            return true;
        case OdCheck::NoMid:
            TP_DBG(5, "Fail:Invalid OD mid=0\n");
            return true;
        case OdCheck::Ok:
            break;
    }
    rasod_app *app = nullptr;
    for (int h = 0; h < kOdHandles && app == nullptr; ++h)
        if (published(&rasod_apps[h]) && rasod_apps[h].reg.client_cb != nullptr)
            app = &rasod_apps[h];
    if (app == nullptr) return true;
    const uint8_t *dh = static_cast<const uint8_t *>(m->data) + kMsgHdrSize;
    const Producer p = producer_of(dh);
    TP_DBG(5, "OD C:%.16s sid=%d mid=%d inst=%d S:%.16s did=%xh sz=%d\n", app->reg.instance,
           app->sid, app->reg.mid, unit_number(app->reg.unit), p.id->instance, p.did, m->sz - 60);
    const rasod_cbinfo info = {m->sz - static_cast<uint32_t>(kMsgHdrSize),
                               reinterpret_cast<const rasod_dhdr *>(dh), p.did};
    const int32_t rc = app->reg.client_cb(app->reg.cb_arg, &info);
    if (rc != 0) {
        TP_DBG(5, "RASOD DATA CB Err=%d\n", rc);
        return true;
    }
    if (!rasod_update_tid(dh)) TP_DBG(7, "Fail to update dhdr\n");
    return true;
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

int32_t rasod_wait_tid(void) {
    TP_DBG(5, "wait tid\n");
    for (rasod_tid &t : rasod_tids)
        if (pending(t)) return 1;
    return 0;
}

void DO_WAIT(uint32_t n) { ::sleep(n); }

int32_t rasod_request_od(uint32_t odh, const rasod_req *req) {
    if (odh >= static_cast<uint32_t>(kOdHandles) || req == nullptr) return -1;
    rasod_app *app = &rasod_apps[odh];
    if (!published(app)) {
        TP_DBG(5, "Not a OD client odh=%u\n", odh);
        return -1;
    }
    if (app->reg.client_cb == nullptr) {
        TP_DBG(5, "Not a OD client " RASC_IDENT_FMT " mid=%d\n", RASC_IDENT_ARGS(&app->reg),
               app->reg.mid);
        return -1;
    }
    const auto *rb = reinterpret_cast<const uint8_t *>(req);
    const uint32_t cause = get_be32(rb + offsetof(rasod_req, cause));
    const int32_t to = static_cast<int32_t>(get_be32(rb + offsetof(rasod_req, to)));
    evlog(__LINE__, "RASOD start " RASC_IDENT_FMT " mid=%d cause %d", RASC_IDENT_ARGS(&app->reg),
          app->reg.mid, cause);
    od_clear_tids();

    TP_DBG(5, "Send OD META-B with OD client MID=%d\n", app->reg.mid);
    int32_t rc = local_meta(app, RASOD_ATT_META_BEGIN, static_cast<uint8_t>(cause), "RASOD_MB");
    if (rc != 0) {
        TP_DBG(5, "OD CB for META-B Err=%d\n", rc);
        return -1;
    }
    auto *msg = static_cast<uint8_t *>(OD_MALLOC(RASOD_REQ_SIZE));
    if (msg == nullptr) {
        TP_DBG(5, "Err malloc sz=%zd\n", static_cast<size_t>(RASOD_REQ_SIZE));
        return -1;
    }
    od_fill_msghdr(msg, app, RASOD_REQ_DUMP);
    std::memcpy(msg + kMsgHdrSize, req, sizeof *req);
    // A requester's channel record has the process id as its object id.
    const int32_t isch = slot_isch(odh);
    TP_DBG(5, "rasod_request_od " RASC_IDENT_FMT " ty=%xh oid=%xh cop=%xh tid=%d isch=%d\n",
           RASC_IDENT_ARGS(&app->reg), RASOD_REQ_DUMP, app->sid, 0u, app->sid, isch);
    const rasc_reqblk rq = {RASOD_REQ_DUMP, app->sid, msg, RASOD_REQ_SIZE, nullptr, 0, 0};
    rc = rasc_req(isch, &rq);
    if (!request_left(rc)) {
        OD_FREE(msg);
        TP_DBG(7, "Fail=%d to send OD request\n", rc);
        evlog(__LINE__, "OD request not sent rc=%d", rc);
        return -1;
    }

    DO_WAIT(4);
    TP_DBG(5, "Wait for OD completion to=%d\n", to);
    int32_t left = to;
    for (;;) {
        const bool busy = rasod_wait_tid() != 0;
        if (busy && left > 0) {
            DO_WAIT(1);
            --left;
            continue;
        }
        OD_FREE(msg);
        if (busy || left <= 0) {
            evlog(__LINE__, "OD request timeout=%d", to);
            TP_DBG(5, "OD request timeout=%d\n", to);
            return -1;
        }
        break;
    }
    TP_DBG(5, "Send OD META-E\n");
    rc = local_meta(app, RASOD_ATT_META_END, static_cast<uint8_t>(cause), "RASOD_ME");
    if (rc != 0) {
        TP_DBG(5, "OD CB for META-E Err=%d\n", rc);
        evlog(__LINE__, "OD CB for META-E Err=%d", rc);
        return -1;
    }
    evlog(__LINE__, "RASOD complete " RASC_IDENT_FMT " mid=%d cause %d", RASC_IDENT_ARGS(&app->reg),
          app->reg.mid, cause);
    return 0;
}

}  // extern "C"
