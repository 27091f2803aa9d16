// OD message building and checking: the application table, the message and
// data headers (RASOD_DHDR), meta records (RASOD_DMETA), sending one message
// on a registration's channel record, and the receiver's checks. Every wire
// word is written and read through the big-endian helpers.
#include "od/od.h"

#include "channel/channel.h"
#include "platform/atomics.h"
#include "platform/be32.h"
#include "platform/debug.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace ruved::detail {

rasod_app rasod_apps[RASOD_NAPPS];

namespace {

struct WallTime {
    uint32_t sec, usec;
};

WallTime wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000)};
}

void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The registration's identity as it goes on the wire (num big-endian).
void put_ident(uint8_t *dst, const rasod_regrec &reg) {
    std::memcpy(dst, reg.class_, TP_IDENT_SIZE);
    put_be32(dst + offsetof(rasod_ident, num), static_cast<uint32_t>(reg.num));
}

}  // namespace

uint32_t dh_word(const uint8_t *dh, size_t off) { return get_be32(dh + off); }

uint32_t od_msg_ty(const rasod_app *app) {
    return app->reg.kind == RASOD_KIND_TRACE ? ISC_RASTRACE_DATA : RASOD_DATA;
}

void od_fill_msghdr(uint8_t *msg, const rasod_app *app, uint32_t ty) {
    put_be32(msg + offsetof(rasod_msghdr, ver), kOdVer);
    put_ident(msg + offsetof(rasod_msghdr, id), app->reg);
    put_be32(msg + offsetof(rasod_msghdr, ty), ty);
}

void RASOD_DHDR(uint8_t *dh, rasod_app *app, uint32_t did, uint32_t dsz, uint8_t att,
                uint32_t flags, uint32_t zdsz) {
    const WallTime t = wall_now();
    const uint32_t dseq = flags << 16 | app->dseq++;
    dh[offsetof(rasod_dhdr, dh_ver)] = 1;
    dh[offsetof(rasod_dhdr, dh_magic)] = kDhMagic;
    put_be16(dh + offsetof(rasod_dhdr, mid), static_cast<uint16_t>(app->reg.mid));
    put_ident(dh + offsetof(rasod_dhdr, id), app->reg);
    put_be32(dh + offsetof(rasod_dhdr, did), did);
    put_be32(dh + offsetof(rasod_dhdr, dseq), dseq);
    put_be32(dh + offsetof(rasod_dhdr, sec), t.sec);
    put_be32(dh + offsetof(rasod_dhdr, usec), t.usec);
    put_be32(dh + offsetof(rasod_dhdr, dsz), dsz);
    put_be32(dh + offsetof(rasod_dhdr, dsz4), round4(dsz));
    put_be32(dh + offsetof(rasod_dhdr, zdsz), zdsz);
    put_be32(dh + offsetof(rasod_dhdr, zdsz4), round4(zdsz));
    dh[offsetof(rasod_dhdr, att)] = att;
    TP_DBG(5, "DHDR tid=%d att=%d dseq=0x%x dsz=0x%x zdsz=0x%x did=%xh\n", app->tid, att, dseq, dsz,
           zdsz, did);
}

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

OdCheck od_check(const isc_msg_t *msg) {
    if (msg->sz < kOdHsz || msg->data == nullptr) return OdCheck::Short;
    const uint8_t *dh = static_cast<const uint8_t *>(msg->data) + kMsgHdrSize;
    if (msg->sz != kOdHsz + static_cast<uint64_t>(dh_word(dh, offsetof(rasod_dhdr, dsz4))))
        return OdCheck::SizeMismatch;
    if (dh_word(dh, 0) >> 16 != 0x0112) return OdCheck::BadHeader;
    if ((dh_word(dh, 0) & 0xFFFF) == 0) return OdCheck::NoMid;
    return OdCheck::Ok;
}

bool ident_matches(const rasod_ident *wire, const rasod_regrec *reg) {
    const auto *w = reinterpret_cast<const uint8_t *>(wire);
    return std::strncmp(wire->class_, reg->class_, sizeof reg->class_) == 0 &&
           std::strncmp(wire->unit, reg->unit, sizeof reg->unit) == 0 &&
           static_cast<int32_t>(get_be32(w + offsetof(rasod_ident, num))) == reg->num;
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

rasod_app *RASOD_ODH2APP(uint32_t odh) { return odh < kOdHandles ? &rasod_apps[odh] : nullptr; }

void RASOD_DMETA(rasod_meta *dst, uint8_t kind, const char *name) {
    auto *p = reinterpret_cast<uint8_t *>(dst);
    const WallTime t = wall_now();
    std::memset(p, 0, sizeof dst->name);
    if (name != nullptr) std::memcpy(p, name, strnlen(name, sizeof dst->name));
    p[offsetof(rasod_meta, mver)] = 1;
    p[offsetof(rasod_meta, kind)] = kind;
    put_be32(p + offsetof(rasod_meta, sec), t.sec);
    put_be32(p + offsetof(rasod_meta, usec), t.usec);
}

}  // extern "C"
