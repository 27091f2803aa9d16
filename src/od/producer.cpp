// The producer side of on-demand data: the dump request handler with its
// enabling and serving passes, data id begins and ends, meta records, and
// sending a data id's bytes (rasod_send_od). Everything here runs on the
// serving thread, inside a producer's callback.
#include "od/od.h"

#include "channel/channel.h"
#include "platform/be32.h"
#include "platform/debug.h"

#include <cstring>

namespace ruved::detail {
namespace {

// The enabling pass's selection of handle app for request r.
bool selected(const rasod_app &app, const rasod_req *r, uint32_t flg, uint32_t mid) {
    const auto *rb = reinterpret_cast<const uint8_t *>(r);
    // Each of the two flags switches off one test. With both set every candidate handle is
    // selected; with neither, identity and module number must both match.
    if ((flg & RASOD_FLG_ANYSVR) == 0 && !ident_matches(&r->svr, &app.reg)) {
        TP_DBG(5, "req_dump skip C=%.16s%.16s:%d S=%.16s%.16s:%d\n", r->svr.class_, r->svr.unit,
               static_cast<int32_t>(
                   get_be32(rb + offsetof(rasod_req, svr) + offsetof(rasod_ident, num))),
               app.reg.class_, app.reg.unit, app.reg.num);
        return false;
    }
    if ((flg & RASOD_FLG_ANYMID) == 0 && static_cast<uint32_t>(app.reg.mid) != mid) {
        TP_DBG(5, "req_dump req mid=%d skip mid=%d\n", mid, app.reg.mid);
        return false;
    }
    return true;
}

}  // namespace

bool od_has_did(const rasod_app *app, int32_t did) {
    // A free slot holds -1, so that value cannot tell a begun data id from an empty slot.
    for (int32_t d : app->dids)
        if (d == did) return true;
    return false;
}

// Takes the first free slot before building the message. If the allocation or send fails the slot
// stays taken, so the serving pass still sends a DID end for it unless the callback ends it first.
int32_t od_begin_new(rasod_app *app, int32_t did) {
    int32_t *slot = nullptr;
    for (int32_t &d : app->dids) {
        if (d == -1) {
            slot = &d;
            break;
        }
    }
    if (slot == nullptr) {
        TP_DBG(5, "Fail:Too many DID from " RASC_IDENT_FMT " mid=%d\n", RASC_IDENT_ARGS(&app->reg),
               app->reg.mid);
        return -1;
    }
    *slot = did;
    TP_DBG(5, "RASOD-B " RASC_IDENT_FMT " mid=%d sid=%d did=%xh\n", RASC_IDENT_ARGS(&app->reg),
           app->reg.mid, app->sid, static_cast<uint32_t>(did));
    auto *msg = static_cast<uint8_t *>(OD_MALLOC(kMetaMsgSize));
    if (msg == nullptr) {
        TP_DBG(7, "Fail OD_MALLOC to send OD_BEGIN\n");
        return -1;
    }
    // The record and header writers below set individual fields, so clearing first keeps leftover
    // heap bytes out of the message.
    std::memset(msg, 0, kMetaMsgSize);
    RASOD_DMETA(reinterpret_cast<rasod_meta *>(msg + kOdHsz), RASOD_ATT_DID_BEGIN,
                rasod_modtag(app->reg.mid));
    // The data is one uncompressed meta record, hence the same size for both lengths. od_send adds
    // the message header in front, so it comes last.
    RASOD_DHDR(msg + kMsgHdrSize, app, static_cast<uint32_t>(did), sizeof(rasod_meta),
               RASOD_ATT_DID_BEGIN, 0, sizeof(rasod_meta));
    const int32_t rc = od_send(app, msg, sizeof(rasod_meta));
    OD_FREE(msg);
    return rc == 0 ? 0 : -1;
}

// Works in two passes over the handles: the first marks the selected ones by storing the
// requester's tid, the second calls back those with a nonzero tid. Returns false only for a
// message of the wrong size or without data; a request that selects nobody still returns true.
bool rasod_req_dump(isc_msg_t *m) {
    if (m->sz != RASOD_REQ_SIZE || m->data == nullptr) return false;
    const auto *p = static_cast<const uint8_t *>(m->data);
    const auto *r = reinterpret_cast<const rasod_req *>(p + kMsgHdrSize);
    const uint8_t *rb = p + kMsgHdrSize;
    const uint32_t flg = get_be32(rb + offsetof(rasod_req, flg));
    const uint32_t mid = get_be32(rb + offsetof(rasod_req, mid));
    // Bits 8 to 15 of the flags carry the compression level: 0x600 gives 6, and 0 becomes -1 for
    // the default. A level above 9 is refused by the compressor before any block is out, so
    // rasod_send_od falls back to plain bytes.
    const uint32_t zl = flg >> 8 & 0xFF;
    zl_set(zl != 0 ? static_cast<int32_t>(zl) : -1);
    TP_DBG(5, "req_dump od=%d mid=%d svr=%.16s%.16s\n", get_be32(rb + offsetof(rasod_req, cause)),
           mid, r->svr.class_, r->svr.unit);
    TP_DBG(5, "req_dump sid=%d flg=%xh zl=%d\n", m->tid, flg, zl_get());

    for (int h = 0; h < kOdHandles; ++h) {
        rasod_app &app = rasod_apps[h];
        if (!published(&app) || app.reg.mid == 0 || app.reg.server_cb == nullptr) continue;
        if (!selected(app, r, flg, mid)) continue;
        TP_DBG(5, "req_dump:enable " RASC_IDENT_FMT " mid=%d\n", RASC_IDENT_ARGS(&app.reg),
               app.reg.mid);
        app.tid = m->tid;
        // Numbering restarts with each request, so the first message to this requester carries 0.
        app.dseq = 0;
        // Slots left from earlier must go, or the serving pass would send DID ends for data ids
        // this request never began.
        od_clear_dids(&app);
    }

    for (int h = 0; h < kOdHandles; ++h) {
        rasod_app &app = rasod_apps[h];
        if (!published(&app) || app.tid == 0) continue;
        TP_DBG(5, "req_dump:" RASC_IDENT_FMT " mid=%d start", RASC_IDENT_ARGS(&app.reg),
               app.reg.mid);
        // The callback runs synchronously and does its sending through the functions below. It
        // gets the request as it lies in the message, with its words still big-endian. An error is
        // only traced: open data ids are still ended and the handle is still released.
        const int32_t rc = app.reg.server_cb(app.reg.cb_arg, r);
        if (rc != 0)
            TP_DBG(7, "Fail:" RASC_IDENT_FMT " RASOD CB Err=%d\n", RASC_IDENT_ARGS(&app.reg), rc);
        // Closes whatever the callback began, explicitly or through rasod_send_od, and did not end
        // itself. Iterating by reference lets each slot be freed in place.
        for (int32_t &did : app.dids) {
            if (did == -1) continue;
            TP_DBG(5, "RASOD-E " RASC_IDENT_FMT " mid=%d did=%xh\n", RASC_IDENT_ARGS(&app.reg),
                   app.reg.mid, static_cast<uint32_t>(did));
            // The callback has returned and the request wants no answer, so
            // nobody is left to tell: the requester's wait ends in its time-out.
            if (od_send_did_end(&app, static_cast<uint32_t>(did)) != 0)
                TP_DBG(7, "Fail:RASOD-E " RASC_IDENT_FMT " mid=%d did=%xh not sent\n",
                       RASC_IDENT_ARGS(&app.reg), app.reg.mid, static_cast<uint32_t>(did));
            did = -1;
        }
        // A tid left set would make the next request serve this handle even when its selection
        // skips it.
        app.tid = 0;
    }
    return true;
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

int32_t rasod_od_begin(rasod_app *app, int32_t did) {
    if (app == nullptr || !published(app)) return -1;
    // Beginning an open data id again succeeds without sending a second DID begin.
    if (od_has_did(app, did)) return 0;
    return od_begin_new(app, did);
}

int32_t rasod_od_end(rasod_app *app, int32_t did) {
    if (app == nullptr || !published(app)) return -1;
    int32_t *slot = nullptr;
    for (int32_t &d : app->dids) {
        if (d == did) {
            slot = &d;
            break;
        }
    }
    if (slot == nullptr) {
        TP_DBG(5, "Fail: no od_begin found for did=%d\n", did);
        return -1;
    }
    TP_DBG(5, "Send RASOD-E ");
    // The slot is freed whether or not this send succeeds, so the serving pass does not send
    // another end for the same data id.
    const int32_t rc = od_send_did_end(app, static_cast<uint32_t>(did));
    *slot = -1;
    if (rc != 0) {
        TP_DBG(5, "OD RASOD-E Err=%d\n", -1);
        return -1;
    }
    return 0;
}

// Needs only a published handle: no slot is looked up or taken, so the data id need not have been
// begun. The record's kind is the registration's kind, not the attribute.
int32_t rasod_meta_begin(rasod_app *app, int32_t did) {
    if (app == nullptr || !published(app)) return -1;
    TP_DBG(5, "Send OD META-B\n");
    if (od_send_meta(app, static_cast<uint32_t>(did), RASOD_ATT_META_BEGIN, 0,
                     static_cast<uint8_t>(app->reg.kind), "RASOD_MB") != 0) {
        TP_DBG(5, "OD META-B Err=%d\n", -1);
        return -1;
    }
    return 0;
}

int32_t rasod_meta_end(rasod_app *app, int32_t did) {
    if (app == nullptr || !published(app)) return -1;
    TP_DBG(5, "Send OD META-E\n");
    if (od_send_meta(app, static_cast<uint32_t>(did), RASOD_ATT_META_END, 0,
                     static_cast<uint8_t>(app->reg.kind), "RASOD_ME") != 0) {
        TP_DBG(5, "OD META-E Err=%d\n", -1);
        return -1;
    }
    return 0;
}

// The caller supplies the whole message buffer with the data header already filled; od_send writes
// only the message header. Any send error is reduced to -1.
int32_t rasod_send_isc_data(rasod_app *app, uint32_t dsz, void *msg) {
    // No message carries more than 28672 data bytes.
    if (app == nullptr || msg == nullptr || dsz > kOdMaxData || !published(app)) return -1;
    return od_send(app, static_cast<uint8_t *>(msg), dsz) == 0 ? 0 : -1;
}

int32_t rasod_send_od(uint32_t odh, const rasod_od *od) {
    // Only handles 0 to 30 pass; 31, the real-time trace, is refused here.
    if (odh >= static_cast<uint32_t>(kOdHandles)) {
        TP_DBG(7, "Fail:send_od Invalid idh=%xh\n", odh);
        return -1;
    }
    rasod_app *app = &rasod_apps[odh];
    // A free handle sends nothing.
    if (od == nullptr || !published(app)) return -1;
    TP_DBG(5, "send_od " RASC_IDENT_FMT " odh=%d did=%xh dsize=%d \n", RASC_IDENT_ARGS(&app->reg),
           odh, od->did, od->dsize);
    // Begins the data id if the caller has not. When nobody ends it afterwards, the serving pass
    // does.
    if (!od_has_did(app, static_cast<int32_t>(od->did)) &&
        od_begin_new(app, static_cast<int32_t>(od->did)) != 0)
        return -1;
    uint32_t sent = 0;
    // On failure, sent decides what follows: 0 means the receiver has seen no compressed block, so
    // the data can start over from its first byte.
    if (rasod_def(app, od, RASOD_REQ_DUMP, &sent) == 0) return 0;
    // Plain bytes behind part of a zlib stream under the same did would
    // reach the receiver as one broken data id: once a compressed block is
    // out, the data id has failed.
    if (sent != 0) {
        TP_DBG(7, "Fail:send_od did=%xh cut after %u compressed blocks\n", od->did, sent);
        return -1;
    }
    // Sends 30000 bytes as blocks of 28672 and 1328. Empty data sends no block here and counts as
    // success, while a negative size is refused again and ends as -1.
    const int32_t plain = od_send_plain(app, od, "");
    if (plain == -2) {
        TP_DBG(7, "Fail to OD_MALLOC sz=%zd\n", kOdMaxMsg);
        return -2;
    }
    // A complete plain transfer is a success: the data arrived whole.
    return plain != 0 ? -1 : 0;
}

}  // extern "C"
