// Fuzzes tp_command: each input is a 232-byte command block (zero-padded
// when shorter) followed by a buffer size, run against a small fixed
// registry into a heap buffer of exactly that size. After every command the
// result must lie within 0..bsize, the reply must end within the buffer, and
// the registry's lists, index links and counters must still agree.
#include "cmd_fixture.h"

#include "platform/debug.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace cmdtest;

constexpr uint32_t kH1 = TP_HNDL_NONFSS | 1;
constexpr uint32_t kH2 = TP_HNDL_NONFSS | 2;
constexpr uint32_t kMaxBuf = 1u << 14;
constexpr int kMaxRequests = 64;

tp_listblk points1[] = {{"port:up", "TP:verify", "port up"}, {"portal", nullptr, nullptr},
                        {"fan", "", nullptr},                 {nullptr, nullptr, nullptr}};
tp_listblk points2[] = {{"link", "TP:sleepms", "link"}, {"a:b", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
tp_actblk actions1[] = {{"TP:verify", noop_action}, {"TP:sleepms", noop_action}, {"APP:reset", noop_action},
                        {nullptr, nullptr}};
tp_actblk actions2[] = {{"TP:sleepms", noop_action}, {nullptr, nullptr}};
tp_actblk actions_all[] = {{"ALL:x", noop_action}, {nullptr, nullptr}};

const char site_port_up[] = "port:up";
const char site_fan[] = "fan";
const char site_link[] = "link";
const char site_ghost[] = "ghost";

void build_registry() {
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every debug message is formatted (level 0), none reaches the terminal.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence stdout");
    ruved::detail::set_dbg_level(0);
    build_registry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tp_cmdblk cmd{};
    std::memcpy(&cmd, data, size < sizeof cmd ? size : sizeof cmd);
    uint32_t bsize = 4096;
    if (size >= sizeof cmd + 4) {
        std::memcpy(&bsize, data + sizeof cmd, 4);
        bsize %= kMaxBuf + 1;
    }
    // Exactly bsize bytes on the heap, so that a write past the end is seen.
    std::unique_ptr<char[]> buf(bsize > 0 ? new char[bsize] : nullptr);
    if (bsize > 0) std::memset(buf.get(), 0x5a, bsize);
    char *sbuf = bsize > 0 ? buf.get() : (size % 2 ? nullptr : reinterpret_cast<char *>(&cmd));

    const int32_t rc = tp_command(sbuf, bsize, &cmd);

    if (rc < 0 || static_cast<uint32_t>(rc) > bsize) fail("result outside 0..bsize");
    if (rc > 0 && static_cast<uint32_t>(rc) < bsize && buf[rc] != '\0')
        fail("a reply that fits does not end at its length");
    if (rc > 0 && std::memchr(buf.get(), '\0', bsize) == nullptr) fail("reply without its NUL");
    const std::string problem = registry_problem();
    if (!problem.empty()) fail(problem.c_str());

    // Keep the registry and the host's assertion log small: requests pile up
    // under random ids, and most inputs fail a check.
    clear_asserts();
    if (list_len(tp_root.tpr_wait) + list_len(tp_root.tpr_active) > kMaxRequests)
        tp_actparms_freelists(TP_HNDL_ALL);
    ruved::detail::set_dbg_level(0);
    return 0;
}
