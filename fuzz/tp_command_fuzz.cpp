// Fuzzes tp_command: an input is a sequence of up to kMaxCommands records,
// each a 232-byte command block followed by a 4-byte buffer size (the last
// record may be shorter: its block is zero-padded, its size 4096). Every
// input starts from the same small registry over a fresh process
// (fuzz_fixture.h). Each command runs into a heap buffer of exactly its
// size; afterwards the result must lie within 0..bsize, the reply must end
// within the buffer, and the registry's lists, index links and counters
// must still agree. The host's assertion handler aborts
// on the assert kind: no command, however malformed, may raise it.
#include "fuzz_fixture.h"

#include <ruved/tp_cmd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kMaxBuf = 1u << 14;
constexpr size_t kRecord = sizeof(tp_cmdblk) + 4;
constexpr size_t kMaxCommands = 8;

[[noreturn]] void fail(const char *what) { fuzzfix::fail("tp_command", what); }

// Runs one record of len bytes (at most kRecord) and checks what it left.
void run_record(const uint8_t *data, size_t len) {
    tp_cmdblk cmd{};
    if (len > 0) std::memcpy(&cmd, data, std::min(len, sizeof cmd));
    uint32_t bsize = 4096;
    if (len >= kRecord) {
        std::memcpy(&bsize, data + sizeof cmd, 4);
        bsize %= kMaxBuf + 1;
    }
    // Exactly bsize bytes on the heap, so that a write past the end is seen.
    std::unique_ptr<char[]> buf(bsize > 0 ? new char[bsize] : nullptr);
    if (bsize > 0) std::memset(buf.get(), 0x5a, bsize);
    char *sbuf = bsize > 0 ? buf.get() : (len % 2 ? nullptr : reinterpret_cast<char *>(&cmd));

    const int32_t rc = tp_command(sbuf, bsize, &cmd);

    if (rc < 0 || static_cast<uint32_t>(rc) > bsize) fail("result outside 0..bsize");
    if (rc > 0 && static_cast<uint32_t>(rc) < bsize && buf[rc] != '\0')
        fail("a reply that fits does not end at its length");
    if (rc > 0 && std::memchr(buf.get(), '\0', bsize) == nullptr) fail("reply without its NUL");
    fuzzfix::after_command("tp_command");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("tp_command");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzfix::each_record(data, size, kRecord, kMaxCommands, run_record);
    return 0;
}
