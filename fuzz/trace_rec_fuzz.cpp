// Fuzzes real-time trace as a traced process serves it: a process
// registered as the trace library receives, through the dispatcher, up to
// kMaxRecords messages of the trace kinds; a trace request runs the
// library's server callback, which answers with trace_rt_resp and up to
// 70,000 bytes of trace data, over a bus on which the input's chosen send
// fails. The input's first byte sets the compression level a dump request
// would have left (modulo 11: 0 the default, 1-9, 10 an invalid 12); then
// each record is ten bytes:
//   kind    which kind (modulo 9: three ways the trace request, 5, 0x105,
//           0x205, open, close, data)
//   fail    index of the send that fails, counted from the record's first
//           (0xFF: none)
//   control bit 0: a reply is wanted; bit 1: waiting sends are answered
//           with the word 1; bits 2-3: the failing send's error; bit 4:
//           the record's ty word is 0x102 instead of 0x305; bit 5: the
//           payload is 19 bytes, one short of a record
//   mid, subid  two bytes each
//   len     three bytes: the record's len word, the trace data's size
//
// Checked against the stream a trace answer must be: open (failed, or
// answered with a non-zero word: nothing more), meta begin, DID begin, the data (compressed
// blocks that inflate to it, or plain blocks of it), DID end, meta end,
// close, where a failed send skips to the close and leaves no data id
// begun; every OD message well formed, of kind ISC_RASTRACE_DATA, counting
// the process's messages from 0.
#include "od_fuzz_support.h"

#include <unistd.h>

#include <array>

namespace {

using odfuzz::fail;
using odfuzz::get_be32;
using odfuzz::Sent;

constexpr size_t kMaxRecords = 40;
constexpr size_t kRecord = 10;
constexpr uint32_t kKinds[] = {
    ISC_RASTRACE_OD, ISC_RASTRACE_OD,   ISC_RASTRACE_OD,    RASC_TY_TRC,      0x105,
    0x205,           ISC_RASTRACE_OPEN, ISC_RASTRACE_CLOSE, ISC_RASTRACE_DATA};
constexpr int32_t kErrors[] = {ISC_ERR_TIMEOUT, ISC_ERR_NOPEER, ISC_ERR_PEERGONE, ISC_ERR_BUSY};

uint8_t trace_data[70000];
rasod_regrec reg;

struct State {
    std::array<int32_t, RASOD_NDIDS> slots;  // the model of handle 31's open data ids
    bool zl_ok = true;
    int calls = 0;
    trace_rt_rec rec{};
    size_t dsize = 0;
} state;

int32_t library_cb(uint32_t ty, const trace_rt_rec *rec) {
    if (ty != ISC_RASTRACE_OD) fail("the trace library was called with another kind");
    ++state.calls;
    state.rec = *rec;
    state.dsize = rec->len % (sizeof trace_data + 1);
    rasod_od od = {static_cast<int32_t>(state.dsize), trace_data, 0};
    trace_rt_resp(rec, &od);
    return 0;
}

// Checks an open or close request for rec.
void check_file_request(const Sent &s, uint32_t ty, const trace_rt_rec &rec) {
    if (s.ty != ty || s.cop != ty || s.tid != static_cast<uint32_t>(getpid()) || s.sz != 20 ||
        !s.waits || s.room != 4 || s.word(0) != ty || s.word(4) != rec.mid ||
        s.word(8) != rec.subid || s.word(12) != 0 || s.word(16) != 0)
        fail("an open or close request is not the trace's record");
}

int find_slot(int32_t did) {
    for (int i = 0; i < RASOD_NDIDS; ++i)
        if (state.slots[i] == did) return i;
    return -1;
}

// The stream of one answer, msgs[0..] being what it sent.
void check_answer(const std::vector<const Sent *> &msgs, const trace_rt_rec &rec) {
    size_t i = 0;
    auto next = [&]() -> const Sent & {
        if (i == msgs.size()) fail("the answer stops short");
        return *msgs[i++];
    };
    const Sent &open = next();
    check_file_request(open, ISC_RASTRACE_OPEN, rec);
    // Not delivered, or refused by the daemon: nothing goes out unframed.
    if (open.failed || odfuzz::bus.answer_word) {
        if (msgs.size() != 1) fail("an answer went on after a failed or refused open");
        return;
    }
    const auto did = static_cast<int32_t>(rec.subid << 16 | rec.mid);
    // The OD messages, up to a failed send, then the close.
    [&] {
        const Sent &mb = next();
        if (mb.att() != RASOD_ATT_META_BEGIN || mb.did() != uint32_t(did)) fail("meta begin");
        if (mb.failed) return;
        if (find_slot(did) < 0) {
            const int slot = find_slot(-1);
            if (slot < 0) return;  // no slot: nothing sent
            state.slots[slot] = did;
            const Sent &b = next();
            if (b.att() != RASOD_ATT_DID_BEGIN || b.did() != uint32_t(did)) fail("DID begin");
            if (b.failed) return;
        }
        std::vector<const Sent *> blocks;
        while (i < msgs.size() && msgs[i]->ty == ISC_RASTRACE_DATA &&
               msgs[i]->att() == RASOD_ATT_DATA)
            blocks.push_back(msgs[i++]);
        for (const Sent *b : blocks)
            if (b->did() != uint32_t(did)) fail("data of another data id");
        if (!odfuzz::check_transfer(blocks, trace_data, state.dsize, state.zl_ok)) return;
        const Sent &e = next();
        if (e.att() != RASOD_ATT_DID_END || e.did() != uint32_t(did)) fail("DID end");
        if (e.failed) return;
        const Sent &me = next();
        if (me.att() != RASOD_ATT_META_END || me.did() != uint32_t(did)) fail("meta end");
    }();
    for (int32_t &slot : state.slots)  // each stream is framed on its own
        if (slot == did) slot = -1;
    check_file_request(next(), ISC_RASTRACE_CLOSE, rec);
    if (i != msgs.size()) fail("the answer sent more after its close");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::setup_process("trace_rec");
    for (size_t i = 0; i < sizeof trace_data; ++i)
        trace_data[i] = i < sizeof trace_data / 2 ? static_cast<uint8_t>("trace rec\n"[i % 10])
                                                  : static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::strcpy(reg.class_, "trclib");
    std::strcpy(reg.unit, "3");
    reg.num = 7;
    reg.mid = 175;
    reg.kind = RASOD_KIND_TRACE;
    reg.trace_server_cb = library_cb;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odfuzz::fresh_process();
    if (size == 0) return 0;
    const int zl = data[0] % 11;
    ruved::detail::zl_set(zl == 0 ? -1 : zl == 10 ? 12 : zl);
    state = State{};
    state.slots.fill(-1);
    state.zl_ok = zl != 10;
    if (trace_rt_register(&reg) != 0) fail("registration");
    odfuzz::answer_registrations();

    std::vector<size_t> od_messages;  // indices on the bus
    size_t at = 1;
    for (size_t n = 0; n < kMaxRecords && at + kRecord <= size; ++n, at += kRecord) {
        const uint8_t *r = data + at;
        const uint32_t ty = kKinds[r[0] % 9];
        const size_t first = odfuzz::bus.sent.size();
        odfuzz::bus.fail_at = r[1] == 0xFF ? SIZE_MAX : first + r[1];
        const uint8_t control = r[2];
        odfuzz::bus.answer_word = (control & 2) != 0;
        odfuzz::bus.answer = 1;
        odfuzz::bus.fail_rc = kErrors[control >> 2 & 3];
        std::vector<uint8_t> w(TRACE_RT_REC_WIRE_SIZE);
        using ruved::detail::put_be32;
        put_be32(w.data(), control & 0x10 ? RASOD_REQ_DUMP : ISC_RASTRACE_OD);
        put_be32(w.data() + 4, static_cast<uint32_t>(r[3] << 8 | r[4]));
        put_be32(w.data() + 8, static_cast<uint32_t>(r[5] << 8 | r[6]));
        put_be32(w.data() + 12, static_cast<uint32_t>(r[7] << 16 | r[8] << 8 | r[9]));
        if (control & 0x20) w.pop_back();

        const int calls = state.calls;
        const odfuzz::Delivered d = odfuzz::deliver(ty, 3, w.data(), w.size(), control & 1);
        const bool runs = ty == ISC_RASTRACE_OD && w.size() == TRACE_RT_REC_WIRE_SIZE;
        if (state.calls != calls + (runs ? 1 : 0)) fail("the trace library ran, or not, wrongly");
        if ((control & 1) && !d.carried_payload() &&
            !(ty == ISC_RASTRACE_DATA && !odfuzz::od_sized(w.data(), w.size())))
            fail("reply without the payload");
        std::vector<const Sent *> msgs;
        for (size_t k = first; k < odfuzz::bus.sent.size(); ++k)
            msgs.push_back(&odfuzz::bus.sent[k]);
        if (!runs) {
            if (!msgs.empty()) fail("a message other than a trace request made the library send");
            continue;
        }
        const trace_rt_rec &rec = state.rec;
        if (rec.ty != get_be32(w.data()) || rec.mid != get_be32(w.data() + 4) ||
            rec.subid != get_be32(w.data() + 8) || rec.len != get_be32(w.data() + 12) ||
            rec.hdr != nullptr)
            fail("the trace library's record is not the request's words");
        check_answer(msgs, rec);
        for (size_t k = first; k < odfuzz::bus.sent.size(); ++k) {
            const Sent &s = odfuzz::bus.sent[k];
            if (!s.is_od()) continue;
            odfuzz::check_od_message(s, reg);
            if (s.ty != ISC_RASTRACE_DATA || s.tid != 0) fail("trace data kind or tid");
            od_messages.push_back(k);
        }
    }
    std::vector<const Sent *> all;
    for (size_t k : od_messages) all.push_back(&odfuzz::bus.sent[k]);
    odfuzz::check_counter(all, 0);
    odfuzz::end_input();
    return 0;
}
