// Encoding and validation of the host message bus frame header (layout in
// isc_frame.h).
#include "isc_frame.h"

#include <cstring>

namespace tvo::isc {

// Fills exactly kHeaderSize bytes and checks nothing. The payload is the caller's to place after
// them, and h.sz must equal its length or frame_parse rejects the frame.
void frame_encode(const FrameHeader &h, uint8_t *out) {
    out[0] = static_cast<uint8_t>(kMagic >> 8);
    out[1] = static_cast<uint8_t>(kMagic);
    out[2] = kVersion;
    out[3] = static_cast<uint8_t>(h.kind);
    put_be32(out + 4, h.seq);
    put_be32(out + 8, static_cast<uint32_t>(h.arg));
    put_be32(out + 12, h.oid);
    put_be32(out + 16, h.ty);
    put_be32(out + 20, h.tid);
    put_be32(out + 24, h.cop);
    put_be32(out + 28, h.sz);
    std::memcpy(out + 32, h.w10, 4);
}

ParseError frame_parse(const uint8_t *buf, size_t len, FrameHeader *h) {
    // Must come first: the reads below reach buf[35], and len - kHeaderSize would wrap for a
    // shorter buffer.
    if (len < kHeaderSize) return ParseError::Short;
    if ((static_cast<uint16_t>(buf[0]) << 8 | buf[1]) != kMagic) return ParseError::Magic;
    if (buf[2] != kVersion) return ParseError::Version;
    if (buf[3] == 0 || buf[3] > kKindMax) return ParseError::Kind;
    const uint32_t sz = get_be32(buf + 28);
    if (sz > kMaxPayload) return ParseError::TooBig;
    // Neither a cut nor a padded payload passes: a 40-byte frame must state sz 4.
    if (sz != len - kHeaderSize) return ParseError::Size;
    // Stores start only after the last check, so on an error *h keeps its old contents.
    h->kind = static_cast<FrameKind>(buf[3]);
    h->seq = get_be32(buf + 4);
    h->arg = static_cast<int32_t>(get_be32(buf + 8));
    h->oid = get_be32(buf + 12);
    h->ty = get_be32(buf + 16);
    h->tid = get_be32(buf + 20);
    h->cop = get_be32(buf + 24);
    h->sz = sz;
    std::memcpy(h->w10, buf + 32, 4);
    return ParseError::None;
}

}  // namespace tvo::isc
