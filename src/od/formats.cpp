// The on-demand data wire formats: the message and data headers
// (RASOD_DHDR), meta records (RASOD_DMETA), the identity as it travels, and
// the receiver's checks. Every wire word is written and read through the
// big-endian helpers; sending is send.cpp's.
#include "od/od.h"

#include "platform/be32.h"
#include "platform/debug.h"

#include <time.h>

#include <cstring>

namespace ruved::detail {
namespace {

struct WallTime {
    uint32_t sec, usec;
};

// The zeroed timespec makes a failed clock read come out as time 0. Seconds are cut to the 32 bits
// the wire fields hold, and nanoseconds become microseconds in 0..999999.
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
    // One copy starting at class_ takes the whole identity, so rasod_regrec must lay out these
    // fields exactly as rasod_ident does. The copied num is still in host order until the next
    // line overwrites it.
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
    // Flags fill the upper half and the message counter the lower: flags 4 with counter 5 gives
    // 0x00040005. The counter moves on as the header is built, so a message whose send then fails
    // still uses up its number.
    const uint32_t dseq = flags << 16 | app->dseq++;
    dh[offsetof(rasod_dhdr, dh_ver)] = 1;
    dh[offsetof(rasod_dhdr, dh_magic)] = kDhMagic;
    put_be16(dh + offsetof(rasod_dhdr, mid), static_cast<uint16_t>(app->reg.mid));
    put_ident(dh + offsetof(rasod_dhdr, id), app->reg);
    put_be32(dh + offsetof(rasod_dhdr, did), did);
    put_be32(dh + offsetof(rasod_dhdr, dseq), dseq);
    put_be32(dh + offsetof(rasod_dhdr, sec), t.sec);
    put_be32(dh + offsetof(rasod_dhdr, usec), t.usec);
    // dsz counts the data bytes in this message and zdsz the uncompressed bytes they stand for;
    // plain senders pass the same value twice. Each also travels rounded up to a multiple of four,
    // so 5 goes out with 8 beside it.
    put_be32(dh + offsetof(rasod_dhdr, dsz), dsz);
    put_be32(dh + offsetof(rasod_dhdr, dsz4), round4(dsz));
    put_be32(dh + offsetof(rasod_dhdr, zdsz), zdsz);
    put_be32(dh + offsetof(rasod_dhdr, zdsz4), round4(zdsz));
    dh[offsetof(rasod_dhdr, att)] = att;
    TP_DBG(5, "DHDR tid=%d att=%d dseq=0x%x dsz=0x%x zdsz=0x%x did=%xh\n", app->tid, att, dseq, dsz,
           zdsz, did);
}

OdCheck od_check(const isc_msg_t *msg) {
    // The length test must stay first, because the checks below read header fields from the
    // message.
    if (msg->sz < kOdHsz || msg->data == nullptr) return OdCheck::Short;
    const uint8_t *dh = static_cast<const uint8_t *>(msg->data) + kMsgHdrSize;
    // The size must match the padded length exactly: dsz 5 means dsz4 8 and a 160-byte message.
    // The sum is made in 64 bits so that a huge dsz4 cannot wrap round to a small, matching size.
    if (msg->sz != kOdHsz + static_cast<uint64_t>(dh_word(dh, offsetof(rasod_dhdr, dsz4))))
        return OdCheck::SizeMismatch;
    // The first header word holds version 1, the magic byte 0x12 and the 16-bit mid, so module 175
    // reads as 0x011200AF.
    if (dh_word(dh, 0) >> 16 != 0x0112) return OdCheck::BadHeader;
    if ((dh_word(dh, 0) & 0xFFFF) == 0) return OdCheck::NoMid;
    return OdCheck::Ok;
}

bool ident_matches(const rasod_ident *wire, const rasod_regrec *reg) {
    const auto *w = reinterpret_cast<const uint8_t *>(wire);
    // Names compare up to a NUL or the full field width, so a name filling its field needs no
    // terminator and bytes behind a NUL do not count.
    return std::strncmp(wire->class_, reg->class_, sizeof reg->class_) == 0 &&
           std::strncmp(wire->unit, reg->unit, sizeof reg->unit) == 0 &&
           static_cast<int32_t>(get_be32(w + offsetof(rasod_ident, num))) == reg->num;
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

void RASOD_DMETA(rasod_meta *dst, uint8_t kind, const char *name) {
    auto *p = reinterpret_cast<uint8_t *>(dst);
    const WallTime t = wall_now();
    std::memset(p, 0, sizeof dst->name);
    // A longer name is cut at the field width and then has no terminating NUL; a null name leaves
    // the field all zero.
    if (name != nullptr) std::memcpy(p, name, strnlen(name, sizeof dst->name));
    p[offsetof(rasod_meta, mver)] = 1;
    p[offsetof(rasod_meta, kind)] = kind;
    put_be32(p + offsetof(rasod_meta, sec), t.sec);
    put_be32(p + offsetof(rasod_meta, usec), t.usec);
}

}  // extern "C"
