// Fuzzes tp_command: an input is a sequence of up to kMaxCommands records,
// each a 232-byte command block followed by a 4-byte buffer size (the last
// record may be shorter: its block is zero-padded, its size 4096). Every
// input starts from the same small registry and fresh host stand-ins, so a
// crash found reproduces from its input alone. Each command runs into a heap
// buffer of exactly its size; afterwards the result must lie within 0..bsize,
// the reply must end within the buffer, and the registry's lists, index
// links and counters must still agree. The host's assertion handler aborts
// on the assert kind: no command, however malformed, may raise it.
#include "cmd_fixture.h"

#include "platform/debug.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace cmdtest;

constexpr uint32_t kH1 = TP_HNDL_NONFSS | 1;
constexpr uint32_t kH2 = TP_HNDL_NONFSS | 2;
constexpr uint32_t kMaxBuf = 1u << 14;
constexpr size_t kRecord = sizeof(tp_cmdblk) + 4;
constexpr size_t kMaxCommands = 8;

tp_listblk points1[] = {{"port:up", "TP:verify", "port up"},
                        {"portal", nullptr, nullptr},
                        {"fan", "", nullptr},
                        {nullptr, nullptr, nullptr}};
tp_listblk points2[] = {
    {"link", "TP:sleepms", "link"}, {"a:b", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
tp_actblk actions1[] = {{"TP:verify", noop_action},
                        {"TP:sleepms", noop_action},
                        {"APP:reset", noop_action},
                        {nullptr, nullptr}};
tp_actblk actions2[] = {{"TP:sleepms", noop_action}, {nullptr, nullptr}};
tp_actblk actions_all[] = {{"ALL:x", noop_action}, {nullptr, nullptr}};

const char site_port_up[] = "port:up";
const char site_fan[] = "fan";
const char site_link[] = "link";
const char site_ghost[] = "ghost";

// The registry every input starts from, after whatever the last one left is
// released.
void fresh_registry() {
    release_all();
    tvo_host_reset_all();
    tp_enabled = 0;
    ruved::detail::set_dbg_level(0);
    file_target(kH1, "swA:0");
    file_target(kH2, "swB:1");
    file_points(kH1, points1);
    file_points(kH2, points2);
    file_actions(kH1, actions1);
    file_actions(kH2, actions2);
    file_actions(TP_HNDL_ALL, actions_all);
    first_hit(kH1, site_port_up, "TP:verify");
    first_hit(kH1, site_fan, "");
    first_hit(kH2, site_link, "TP:sleepms");
    first_hit(kH2, site_ghost, "TP:verify");
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "tp_command fuzz: %s\n", what);
    std::abort();
}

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
    const std::string problem = registry_problem();
    if (!problem.empty()) fail(problem.c_str());
    // tp_dotrace may have changed the level; keep formatting everything.
    ruved::detail::set_dbg_level(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every debug message is formatted (level 0), none reaches the terminal.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence stdout");
    setenv("TVO_ASSERT_ABORT", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fresh_registry();
    size_t at = 0;
    for (size_t n = 0; n < kMaxCommands && (n == 0 || at < size); ++n, at += kRecord)
        run_record(data + at, std::min(size - at, kRecord));
    return 0;
}
