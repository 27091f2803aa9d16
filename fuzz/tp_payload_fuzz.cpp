// Fuzzes the test point command as a peer sends it over the bus: an input is
// a sequence of up to kMaxMessages records, each the payload's len word
// (big-endian, as sent) and a 232-byte command block (the last record may be
// shorter: it is zero-padded). Each record becomes one whole 16,692-byte
// payload, at an odd address, handed to the dispatcher as the message
// service hands it; every input starts from the small registry over a fresh
// process (fuzz_fixture.h). Afterwards the reply must be the payload itself
// at full size, the len word must lie within the room the sender granted,
// the text must end at len when it fits, and the bytes before the text and
// past the granted room must be as sent. The registry must still agree.
#include "fuzz_fixture.h"

#include "platform/be32.h"

#include <ruved/rasc.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kRecord = 4 + sizeof(tp_cmdblk);
constexpr size_t kMaxMessages = 8;
constexpr uint8_t kHead = 0xA7;  // the 64 bytes before len
constexpr uint8_t kFill = 0x5A;  // the text buffer as sent

[[noreturn]] void fail(const char *what) { fuzzfix::fail("tp_payload", what); }

void run_record(const uint8_t *data, size_t len) {
    uint8_t rec[kRecord] = {};
    std::memcpy(rec, data, std::min(len, kRecord));
    // One byte more in front, so the payload (and its command block) sits
    // at an odd address, as it may in a received frame.
    std::vector<uint8_t> frame(1 + RASC_TPCMD_SIZE, kFill);
    uint8_t *p = frame.data() + 1;
    std::memset(p, kHead, RASC_TPCMD_LEN_OFF);
    std::memcpy(p + RASC_TPCMD_LEN_OFF, rec, 4);
    std::memcpy(p + RASC_TPCMD_CMDBLK_OFF, rec + 4, sizeof(tp_cmdblk));
    const int32_t granted = static_cast<int32_t>(ruved::detail::get_be32(rec));
    const uint32_t room = granted >= 0 && granted <= RASC_TPCMD_SBUF_SIZE
                              ? static_cast<uint32_t>(granted)
                              : uint32_t{RASC_TPCMD_SBUF_SIZE};

    isc_msg_t msg{RASC_TY_TP, 0x51, 0x77, RASC_TPCMD_SIZE, {0, 0, 0, 0}, p};
    (void)ruved::detail::rasc_isc_rreq(nullptr, &msg, 1);

    if (msg.sz != RASC_TPCMD_SIZE || msg.data != p || msg.cop != 0)
        fail("reply is not the whole payload");
    const uint32_t reply = ruved::detail::get_be32(p + RASC_TPCMD_LEN_OFF);
    if (reply > room) fail("len beyond the granted room");
    const uint8_t *text = p + RASC_TPCMD_SBUF_OFF;
    if (reply > 0 && reply < room && text[reply] != '\0')
        fail("a reply that fits does not end at len");
    if (reply > 0 && std::memchr(text, '\0', room) == nullptr) fail("reply without its NUL");
    for (int i = 0; i < RASC_TPCMD_LEN_OFF; ++i)
        if (p[i] != kHead) fail("bytes before len changed");
    for (uint32_t i = room; i < RASC_TPCMD_SBUF_SIZE; ++i)
        if (text[i] != kFill) fail("text written past the granted room");
    fuzzfix::after_command("tp_payload");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("tp_payload");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzfix::each_record(data, size, kRecord, kMaxMessages, run_record);
    return 0;
}
