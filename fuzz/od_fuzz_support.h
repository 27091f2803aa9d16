// What the on-demand data fuzz targets share. Every input starts from a
// fresh process (fuzz_fixture.h) whose on-demand data state is emptied as
// well; the registrations an input makes are then taken as answered by the
// message service (process handle 0), and a capturing bus stands in for the
// broker (isc_host_set_send_hooks): it keeps every request and reply the
// library sends, lets each request succeed unless the input chose it to
// fail, and answers a waiting request with no bytes or with a 4-byte word
// the input chose. Messages reach the library through the dispatcher
// (rasc_isc_rreq), as the message service delivers them.
//
// The checks shared by the targets: every OD message the library sends is
// well formed (sizes, header words, the sender's identity, its message
// counter), and a data id's data blocks put back together (inflated when
// compressed) are the bytes the producer handed over.
#pragma once

#include "fuzz_fixture.h"
#include "od_wire.h"

#include "channel/channel.h"
#include "channel/route_handlers.h"
#include "od/od.h"
#include "platform/be32.h"

#include <tvo/isc_host.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace odfuzz {

using ruved::detail::get_be32;
using testsupport::inflate_all;

// A request the library sent, as the bus received it.
struct Sent {
    uint32_t ty, tid, cop, sz;
    std::vector<uint8_t> p;  // the payload
    bool waits;              // a reply was wanted
    uint32_t room;           // the reply buffer's size
    bool failed;             // the bus answered it with an error

    uint32_t word(size_t off) const { return get_be32(p.data() + off); }
    // The data header's fields (offsets within the message).
    uint8_t att() const { return p[60 + offsetof(rasod_dhdr, att)]; }
    uint32_t did() const { return word(60 + offsetof(rasod_dhdr, did)); }
    uint32_t dseq() const { return word(60 + offsetof(rasod_dhdr, dseq)); }
    uint32_t dsz() const { return word(60 + offsetof(rasod_dhdr, dsz)); }
    uint32_t zdsz() const { return word(60 + offsetof(rasod_dhdr, zdsz)); }
    const uint8_t *data() const { return p.data() + RASOD_HSZ; }
    bool is_od() const { return ty == RASOD_DATA || ty == ISC_RASTRACE_DATA; }
};

// A reply the dispatcher sent.
struct Reply {
    uint32_t ty, tid, cop, sz;
    const void *data;
    int32_t reqh;
};

// The capturing bus of the current input.
struct Bus {
    std::vector<Sent> sent;
    std::vector<Reply> replies;
    size_t fail_at = SIZE_MAX;  // index of the request that fails
    int32_t fail_rc = ISC_ERR_TIMEOUT;
    uint32_t answer = 0;       // the word a waiting request gets back
    bool answer_word = false;  // false: the reply carries no bytes

    void reset() { *this = Bus{}; }
};

inline Bus bus;

[[noreturn]] inline void fail(const char *what) { fuzzfix::fail("od", what); }

inline int32_t bus_request(void *, int32_t, isc_msg_t *msg, const isc_reqopt_t *opt) {
    const isc_msg_t *rp = opt != nullptr ? opt->rpdesc : nullptr;
    const auto *p = static_cast<const uint8_t *>(msg->data);
    const bool failed = bus.sent.size() == bus.fail_at;
    bus.sent.push_back({msg->ty, msg->tid, msg->cop, msg->sz,
                        std::vector<uint8_t>(p, p + (p != nullptr ? msg->sz : 0)), rp != nullptr,
                        rp != nullptr ? rp->sz : 0, failed});
    if (failed) return bus.fail_rc;
    if (opt != nullptr && opt->rpdesc != nullptr) {
        isc_msg_t *r = opt->rpdesc;
        const uint32_t n = bus.answer_word ? std::min<uint32_t>(r->sz, 4) : 0;
        std::memcpy(r->data, &bus.answer, n);
        r->sz = n;
        r->cop = 0;
    }
    return 0;
}

inline int32_t bus_reply(void *, int32_t, isc_msg_t *msg, int32_t reqh) {
    bus.replies.push_back({msg->ty, msg->tid, msg->cop, msg->sz, msg->data, reqh});
    return 0;
}

// Once per process, from LLVMFuzzerInitialize.
inline void setup_process(const char *target) {
    fuzzfix::setup_process(target);
    static const isc_host_send_hooks_t hooks = {bus_request, bus_reply, nullptr};
    isc_host_set_send_hooks(&hooks);
}

// Before each input: the library as a process starts it, with no on-demand
// data registration, transaction, handler or compression level left, and
// an empty bus.
inline void fresh_process() {
    using namespace ruved::detail;
    fuzzfix::fresh_process();
    std::memset(static_cast<void *>(rasod_apps), 0, sizeof rasod_apps);
    od_clear_tids();
    zl_set(-1);
    for (OdRoute r : {OdRoute::DumpRequest, OdRoute::Data, OdRoute::Trace})
        od_set_handler(r, nullptr);
    bus.reset();
}

// At the end of an input: its registrations, bus records and model state
// released (see fuzzfix::end_input).
inline void end_input() { fresh_process(); }

// The registrations made so far held back (no broker): now the service
// answers them, with process handle 0.
inline void answer_registrations() {
    using namespace ruved::detail;
    MutexLock lock(channel_mutex);
    isch_set(0);
    for (rasc_ctxt &slot : rasc_slots)
        if (slot.ctxt != 0) slot.isch = 0;
}

// Sums len bytes from p, so that a length that overstates what is there
// shows under AddressSanitizer.
inline uint32_t touch(const void *p, uint32_t len) {
    uint32_t sum = 0;
    const auto *b = static_cast<const uint8_t *>(p);
    for (uint32_t i = 0; i < len; ++i) sum += b[i];
    return sum;
}

// Delivers a message of kind ty with a private copy of payload (so that a
// read past it is past an allocation) through the dispatcher; the reply,
// when one was wanted, is checked to have size 0 and either the payload or
// nothing, and returned.
struct Delivered {
    std::vector<uint8_t> copy;
    std::optional<Reply> reply;
    bool carried_payload() const { return reply && reply->data != nullptr; }
};

inline Delivered deliver(uint32_t ty, uint32_t tid, const uint8_t *payload, size_t size,
                         bool wants_reply) {
    Delivered d;
    d.copy.assign(payload, payload + size);
    isc_msg_t msg = {ty,           tid,
                     0x33,         static_cast<uint32_t>(size),
                     {1, 2, 3, 4}, d.copy.empty() ? nullptr : d.copy.data()};
    const size_t before = bus.replies.size();
    (void)ruved::detail::rasc_isc_rreq(nullptr, &msg, wants_reply ? 5 : -1);
    if (!wants_reply) {
        if (bus.replies.size() != before) fail("a reply to a request that wanted none");
        return d;
    }
    if (bus.replies.size() != before + 1) fail("not exactly one reply");
    const Reply &r = bus.replies.back();
    if (r.reqh != 5 || r.ty != ty || r.tid != tid || r.cop != 0 || r.sz != 0)
        fail("reply header is not the request's with size 0");
    if (r.data != nullptr && r.data != msg.data) fail("reply carries another payload");
    d.reply = r;
    return d;
}

// A sender as an OD message names it.
struct Identity {
    const char *cls, *unit;
    int32_t num;
    uint16_t mid;
};

// A well-formed OD message of kind ty from id, with dsz data bytes.
inline std::vector<uint8_t> build_od(uint32_t ty, const Identity &id, uint8_t att, uint32_t did,
                                     uint32_t dsz) {
    rasod_regrec sender{};
    std::snprintf(sender.class_, sizeof sender.class_, "%s", id.cls);
    std::snprintf(sender.unit, sizeof sender.unit, "%s", id.unit);
    sender.num = id.num;
    sender.mid = id.mid;
    std::vector<uint8_t> m = testsupport::od_message(ty, sender, att, did, dsz);
    for (uint32_t i = 0; i < dsz; ++i) m[RASOD_HSZ + i] = static_cast<uint8_t>(i * 31);
    return m;
}

// The size checks of a received OD message: at least the headers, and
// exactly the headers and dsz4.
inline bool od_sized(const uint8_t *p, size_t sz) {
    return sz >= RASOD_HSZ && sz == RASOD_HSZ + uint64_t{get_be32(p + 60 + 76)};
}
// And its header checks: version 1, magic 0x12, a module number.
inline bool od_header_ok(const uint8_t *p) {
    return p[60] == 1 && p[61] == 0x12 && (get_be32(p + 60) & 0xFFFF) != 0;
}

// Checks one OD message sent by reg: sizes, header words, identity, kind.
inline void check_od_message(const Sent &s, const rasod_regrec &reg) {
    if (s.sz < RASOD_HSZ || s.sz > RASOD_MAXMSG || s.p.size() != s.sz) fail("OD message size");
    const uint32_t dsz = s.dsz(), zdsz = s.zdsz();
    if (s.sz != RASOD_HSZ + ruved::detail::round4(dsz)) fail("sz is not 152 + dsz rounded up");
    if (s.word(60 + offsetof(rasod_dhdr, dsz4)) != ruved::detail::round4(dsz) ||
        s.word(60 + offsetof(rasod_dhdr, zdsz4)) != ruved::detail::round4(zdsz))
        fail("dsz4 or zdsz4 is not its word rounded up");
    if (s.word(0) != 1 || s.word(56) != s.ty) fail("message header ver or ty");
    if (s.p[60] != 1 || s.p[61] != 0x12) fail("data header ver or magic");
    if ((s.word(60) & 0xFFFF) != (static_cast<uint32_t>(reg.mid) & 0xFFFF)) fail("mid");
    const std::vector<uint8_t> id = testsupport::od_wire_identity(reg);
    if (std::memcmp(s.p.data() + 4, id.data(), 52) != 0 ||
        std::memcmp(s.p.data() + 64, id.data(), 52) != 0)
        fail("identity is not the sender's");
    if (!s.waits || s.room != 4) fail("an OD message does not wait for its 4-byte answer");
    const uint8_t att = s.att();
    if (att > RASOD_ATT_DID_END) fail("unknown att");
    const bool meta =
        att == RASOD_ATT_META_BEGIN || att == RASOD_ATT_META_END || att == RASOD_ATT_DID_BEGIN;
    if (meta && dsz != sizeof(rasod_meta)) fail("a meta message without its meta record");
    if (att == RASOD_ATT_DID_END && dsz != 0) fail("a DID end with data");
    if (att == RASOD_ATT_META_BEGIN && std::memcmp(s.data(), "RASOD_MB", 9) != 0)
        fail("meta begin name");
    if (att == RASOD_ATT_META_END && std::memcmp(s.data(), "RASOD_ME", 9) != 0)
        fail("meta end name");
    if (meta && s.data()[10] != 1) fail("meta record version");
    const uint8_t kind = att == RASOD_ATT_DID_BEGIN ? 2 : static_cast<uint8_t>(reg.kind);
    if (meta && s.data()[11] != kind) fail("meta record kind");
    if (att == RASOD_ATT_DID_BEGIN && std::strncmp(reinterpret_cast<const char *>(s.data()),
                                                   ruved::detail::rasod_modtag(reg.mid), 10) != 0)
        fail("DID begin does not carry the module tag");
}

// The messages' counter: the low 16 bits of dseq count reg's messages on.
inline void check_counter(const std::vector<const Sent *> &msgs, uint32_t first) {
    for (size_t i = 0; i < msgs.size(); ++i)
        if ((msgs[i]->dseq() & 0xFFFF) != ((first + i) & 0xFFFF)) fail("message counter skips");
}

// The data messages of one transfer of want (one rasod_send_od, or the
// data of one trace answer): a compressed stream (blocks flagged 0x1, the
// first 0x2, the last 0x4); or, when compression cannot run or its first
// block could not be sent, plain blocks of want from offset 0, of 28672
// bytes but the last. A failed send ends the transfer: plain bytes never
// follow a compressed block that went out. Checks the blocks against want
// and returns whether the whole of want arrived (the last block sent and
// no send failed). zl_ok: the compression level is one zlib accepts, so
// compression can only stop at a failed send.
inline bool check_transfer(const std::vector<const Sent *> &blocks, const uint8_t *want,
                           size_t want_len, bool zl_ok) {
    size_t i = 0;
    bool z_done = false, z_failed = false;
    std::vector<uint8_t> z;
    size_t consumed = 0;
    for (; i < blocks.size() && (blocks[i]->dseq() >> 16) != 0; ++i) {
        const Sent &b = *blocks[i];
        const uint32_t flags = b.dseq() >> 16;
        const uint32_t want_flags =
            RASOD_DSEQ_Z | (i == 0 ? RASOD_DSEQ_FIRST : 0u) | (flags & RASOD_DSEQ_LAST);
        if (flags != want_flags || z_done || z_failed) fail("compressed block flags");
        if ((flags & RASOD_DSEQ_LAST) == 0 && b.dsz() != RASOD_MAXDATA)
            fail("a compressed block before the last is not full");
        z.insert(z.end(), b.data(), b.data() + b.dsz());
        consumed += b.zdsz();
        z_failed = b.failed;
        z_done = (flags & RASOD_DSEQ_LAST) != 0;
    }
    if (z_done) {
        std::vector<uint8_t> out;
        if (!inflate_all(z, &out) || consumed != want_len || out.size() != want_len ||
            (want_len != 0 && std::memcmp(out.data(), want, want_len) != 0))
            fail("the compressed stream does not inflate to the data");
    }
    if (i != 0 && !z_done && !z_failed) fail("a compressed stream stops without a failed send");
    if (i == 0 && zl_ok) fail("no compressed block at a valid level");
    const bool plain_may_follow = i == 0 || (i == 1 && z_failed);  // nothing compressed went out
    if (!plain_may_follow) {
        if (i != blocks.size()) fail("plain data behind compressed blocks that went out");
        return z_done && !z_failed;
    }
    size_t off = 0;
    bool plain_failed = false;
    for (; i < blocks.size(); ++i) {
        const Sent &b = *blocks[i];
        if (plain_failed) fail("data after a failed send");
        const size_t n = b.dsz();
        if ((b.dseq() >> 16) != 0 || n != b.zdsz() || n == 0 ||
            n != std::min<size_t>(want_len - off, RASOD_MAXDATA) ||
            std::memcmp(b.data(), want + off, n) != 0)
            fail("a plain block is not the next piece of the data");
        off += n;
        plain_failed = b.failed;
    }
    return !plain_failed && off == want_len;
}

}  // namespace odfuzz
