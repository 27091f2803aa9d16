// Fuzzes the request callback with every message a peer can send: an input
// is a sequence of up to kMaxMessages records, each a header (ty, tid, cop,
// sz, the four pad bytes, in native byte order, and a flags byte), a two-byte
// body length and the body. The payload is sz bytes on the heap (sz taken
// modulo one more than the bus's frame limit; none when sz is 0, as the
// message service delivers it), the body laid over its start and the rest
// zero. Flags: bit 0 the sender wants a reply; bit 1 the payload's first
// word is this process's id, big-endian (a resource-monitor request names
// the process it is for, and no input could know it). Every input starts
// from the small registry over a fresh process (fuzz_fixture.h); no
// on-demand data handler is installed, so those kinds take their default
// rows. Afterwards a request without reply must be left as received, and a
// reply must keep ty, tid and the pad bytes, have cop 0, carry the received
// payload or none, and never claim more bytes than it carries (sz -1 with
// no data is the test point command's answer to a wrong size).
#include "fuzz_fixture.h"

#include "platform/be32.h"

#include <ruved/rasc.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kHeader = 21;
constexpr size_t kMaxMessages = 8;
constexpr uint32_t kMaxPayload = 128 * 1024;  // the bus's frame limit
constexpr uint8_t kWantsReply = 1;
constexpr uint8_t kOwnPid = 2;

[[noreturn]] void fail(const char *what) { fuzzfix::fail("isc_rreq", what); }

// Runs the record at data[0..size) and returns the bytes it took.
size_t run_record(const uint8_t *data, size_t size) {
    uint8_t head[kHeader + 2] = {};
    std::memcpy(head, data, std::min(size, sizeof head));
    size_t at = std::min(size, sizeof head);
    isc_msg_t msg{};
    std::memcpy(&msg.ty, head, 4);
    std::memcpy(&msg.tid, head + 4, 4);
    std::memcpy(&msg.cop, head + 8, 4);
    std::memcpy(&msg.sz, head + 12, 4);
    std::memcpy(msg.w10, head + 16, 4);
    const uint8_t flags = head[20];
    uint16_t body_len;
    std::memcpy(&body_len, head + kHeader, 2);
    const size_t body = std::min<size_t>(body_len, size - at);

    msg.sz %= kMaxPayload + 1;
    std::vector<uint8_t> payload(msg.sz);
    if (msg.sz != 0) std::memcpy(payload.data(), data + at, std::min<size_t>(body, msg.sz));
    if ((flags & kOwnPid) && msg.sz >= 4)
        ruved::detail::put_be32(payload.data(), static_cast<uint32_t>(getpid()));
    msg.data = msg.sz != 0 ? payload.data() : nullptr;
    const isc_msg_t sent = msg;
    const int32_t reqh = (flags & kWantsReply) ? 1 : -1;

    (void)ruved::detail::rasc_isc_rreq(nullptr, &msg, reqh);

    if (reqh == -1) {
        if (std::memcmp(&msg, &sent, sizeof msg) != 0) fail("header changed without a reply");
    } else {
        if (msg.ty != sent.ty || msg.tid != sent.tid ||
            std::memcmp(msg.w10, sent.w10, sizeof msg.w10) != 0)
            fail("reply header changed beyond sz, data and cop");
        if (msg.cop != 0) fail("reply cop not 0");
        if (msg.data != nullptr && msg.data != sent.data) fail("reply carries another payload");
        if (msg.data != nullptr && msg.sz > sent.sz) fail("reply larger than its payload");
        if (msg.data == nullptr && msg.sz != 0 &&
            !(msg.ty == RASC_TY_TP && msg.sz == 0xFFFFFFFFu && sent.sz != RASC_TPCMD_SIZE))
            fail("reply claims bytes without a payload");
    }
    fuzzfix::after_command("isc_rreq");
    return at + body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("isc_rreq");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzfix::fresh_small_registry();
    size_t at = 0;
    for (size_t n = 0; n < kMaxMessages && (n == 0 || at < size); ++n)
        at += run_record(data + at, size - at);
    fuzzfix::end_input();
    return 0;
}
