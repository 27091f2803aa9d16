// On-demand data messages as they travel, for the tests and the fuzz
// targets alike: building a well-formed one from a sender's registration
// record, the sender's identity as the headers carry it, and inflating the
// zlib stream that compressed data blocks carry.
#pragma once

#include "be_words.h"

#include <ruved/rasod.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

// The 52-byte identity of sender as a message header carries it (num
// big-endian).
inline std::vector<uint8_t> od_wire_identity(const rasod_regrec &sender) {
    std::vector<uint8_t> v(52);
    std::memcpy(v.data(), sender.class_, 52);
    tools::put_be32(v.data() + 32, static_cast<uint32_t>(sender.num));
    return v;
}

// A well-formed OD message of kind ty from sender (its identity and module):
// the message header, the data header with att, did and dsz (uncompressed,
// zdsz the same), and dsz data bytes of zero, padded to a multiple of 4.
inline std::vector<uint8_t> od_message(uint32_t ty, const rasod_regrec &sender, uint8_t att,
                                       uint32_t did, uint32_t dsz) {
    const uint32_t dsz4 = (dsz + 3) & ~3u;
    std::vector<uint8_t> m(RASOD_HSZ + dsz4);
    const std::vector<uint8_t> id = od_wire_identity(sender);
    uint8_t *p = m.data();
    tools::put_be32(p, 1);
    std::memcpy(p + 4, id.data(), id.size());
    tools::put_be32(p + 56, ty);
    uint8_t *dh = p + 60;
    dh[0] = 1;
    dh[1] = 0x12;
    tools::put_be16(dh + 2, static_cast<uint16_t>(sender.mid));
    std::memcpy(dh + 4, id.data(), id.size());
    tools::put_be32(dh + offsetof(rasod_dhdr, did), did);
    tools::put_be32(dh + offsetof(rasod_dhdr, dsz), dsz);
    tools::put_be32(dh + offsetof(rasod_dhdr, dsz4), dsz4);
    tools::put_be32(dh + offsetof(rasod_dhdr, zdsz), dsz);
    tools::put_be32(dh + offsetof(rasod_dhdr, zdsz4), dsz4);
    dh[offsetof(rasod_dhdr, att)] = att;
    return m;
}

// Inflates a zlib stream onto *out; false unless it is one complete stream.
inline bool inflate_all(const std::vector<uint8_t> &z, std::vector<uint8_t> *out) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return false;
    s.next_in = const_cast<Bytef *>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    uint8_t buf[16384];
    int rc;
    do {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_NO_FLUSH);
        out->insert(out->end(), buf, buf + (sizeof buf - s.avail_out));
    } while (rc == Z_OK);
    inflateEnd(&s);
    return rc == Z_STREAM_END && s.avail_in == 0;
}

}  // namespace testsupport
