// Fuzzes the trace handler as a trace daemon receives the trace kinds: a
// process registered in the daemon's role gets, through the dispatcher, a
// sequence of up to kMaxRecords messages. Each record is eight bytes, then
// its raw bytes when it has any:
//   mode   bit 0: a reply is wanted; bits 1-2: 0 a well-formed message from
//          the fields, 1 the same with one byte patched, 2 raw bytes
//   kind   which trace kind (modulo 7: data, open, close, request, 5,
//          0x105, 0x205)
//   att    a data message's att
//   did    two bytes: the data id's subid and mid
//   dsz    data bytes; for a 20-byte record, its third and fourth words
//   aux    two bytes: the patched offset and value, or the raw length (at
//          most 400)
//
// Checked against what the handler must do with each kind: a data message
// reaches the daemon's callback exactly when it passes the size and header
// checks, as the record {0x605, mid, subid, sz - 60, the received header};
// open and close reach it as their first four words whenever they carry
// 20 bytes; the other kinds reach nothing. The reply is the request's
// header with size 0 and the payload (none when it is empty), except for a
// refused data message.
#include "od_fuzz_support.h"

namespace {

using odfuzz::fail;
using odfuzz::get_be32;

constexpr size_t kMaxRecords = 32;
constexpr size_t kRecord = 8;
constexpr size_t kMaxRaw = 400;
constexpr uint32_t kKinds[] = {ISC_RASTRACE_DATA,
                               ISC_RASTRACE_OPEN,
                               ISC_RASTRACE_CLOSE,
                               ISC_RASTRACE_OD,
                               RASC_TY_TRC,
                               0x105,
                               0x205};
constexpr odfuzz::Identity kSender = {"trclib", "3", 7, 175};

struct Seen {
    int calls = 0;
    uint32_t ty = 0;
    trace_rt_rec rec{};
} seen;
volatile uint32_t sink;

int32_t daemon_cb(uint32_t ty, const trace_rt_rec *rec) {
    ++seen.calls;
    seen.ty = ty;
    seen.rec = *rec;
    if (rec->hdr != nullptr) sink = odfuzz::touch(rec->hdr, rec->len);
    return 0;
}

void run_message(uint32_t ty, const std::vector<uint8_t> &m, bool wants_reply) {
    seen = Seen{};
    const odfuzz::Delivered d = odfuzz::deliver(ty, 3, m.data(), m.size(), wants_reply);
    const uint8_t *p = d.copy.data();
    const size_t sz = m.size();
    bool answered = true;  // the reply carries the payload
    if (ty == ISC_RASTRACE_DATA) {
        answered = odfuzz::od_sized(p, sz) && odfuzz::od_header_ok(p);
        if (seen.calls != (answered ? 1 : 0)) fail("data reached the daemon or not, wrongly");
        if (answered) {
            const uint32_t did = get_be32(p + 60 + offsetof(rasod_dhdr, did));
            const trace_rt_rec &r = seen.rec;
            if (seen.ty != ty || r.ty != ty || r.mid != (did & 0xFFFF) || r.subid != did >> 16 ||
                r.len != sz - 60 || r.hdr != reinterpret_cast<const rasod_dhdr *>(p + 60))
                fail("the daemon's data record is not the message");
        }
    } else if (ty == ISC_RASTRACE_OPEN || ty == ISC_RASTRACE_CLOSE) {
        const bool whole = sz >= TRACE_RT_REC_WIRE_SIZE;
        if (seen.calls != (whole ? 1 : 0)) fail("open or close reached the daemon or not, wrongly");
        if (whole) {
            const trace_rt_rec &r = seen.rec;
            if (seen.ty != ty || r.ty != get_be32(p) || r.mid != get_be32(p + 4) ||
                r.subid != get_be32(p + 8) || r.len != get_be32(p + 12) || r.hdr != nullptr)
                fail("the daemon's record is not the message's words");
        }
    } else if (seen.calls != 0) {
        fail("a kind the daemon does not take reached it");
    }
    if (wants_reply && d.carried_payload() != (answered && sz != 0)) fail("reply payload");
    if (!odfuzz::bus.sent.empty()) fail("the daemon sent a request");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::setup_process("trace_data");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odfuzz::fresh_process();
    rasod_regrec r{};
    std::strcpy(r.class_, "trcd");
    r.mid = 175;
    r.trace_client_cb = daemon_cb;
    if (trace_rt_register(&r) != 0) fail("registration");
    odfuzz::answer_registrations();

    size_t at = 0;
    for (size_t n = 0; n < kMaxRecords && at + kRecord <= size; ++n) {
        const uint8_t *rec = data + at;
        at += kRecord;
        const bool wants_reply = rec[0] & 1;
        const int form = rec[0] >> 1 & 3;
        const uint32_t ty = kKinds[rec[1] % 7];
        const uint32_t did = static_cast<uint32_t>(rec[3]) << 16 | rec[4];
        const uint16_t aux = static_cast<uint16_t>(rec[6] | rec[7] << 8);
        std::vector<uint8_t> m;
        if (form >= 2) {
            const size_t len = std::min<size_t>(aux % (kMaxRaw + 1), size - at);
            m.assign(data + at, data + at + len);
            at += len;
        } else if (ty == ISC_RASTRACE_DATA) {
            m = odfuzz::build_od(ty, kSender, rec[2], did, rec[5]);
        } else {
            m.assign(TRACE_RT_REC_WIRE_SIZE, 0);
            ruved::detail::put_be32(m.data(), ty);
            ruved::detail::put_be32(m.data() + 4, did & 0xFFFF);
            ruved::detail::put_be32(m.data() + 8, did >> 16);
            ruved::detail::put_be32(m.data() + 12, rec[5]);
        }
        if (form == 1 && !m.empty()) m[rec[6] % m.size()] = rec[7];
        run_message(ty, m, wants_reply);
    }
    odfuzz::end_input();
    return 0;
}
