// Fuzzes what the library makes of the test point device's answers: an
// input is a sequence of steps, each an operation byte, an answer (an errno
// byte, 0xFF for none; a two-byte length and that many bytes) and nothing
// else. A step queues its answer at the device stand-in, which lays the
// bytes over the start of the next request's record and fails it with the
// errno (0: succeeds); requests beyond the queue are answered as the device
// would. Unless bit 7 of the operation byte says "queue only", the step
// then runs one operation that asks the device (bits 0-2), for one of three
// daemons (bits 3-4), with a small value (bits 5-6): registering it with a handle the device hands
// out, deregistering it, the handle and target calls, the verify/assert option, arming the
// fabric-state debug point, and showing every target (the handles the device gave end up in the
// reply). Every input starts from an empty registry over a fresh process (fuzz_fixture.h). After
// each step no device descriptor may be left open and the registry must still agree; the host's
// assertion handler aborts on the assert kind.
#include "fuzz_fixture.h"

#include "client/device.h"

#include <ruved/tp_cmd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kQueueOnly = 0x80;
constexpr uint8_t kNoAnswer = 0xFF;
constexpr uint32_t kAskDevice = 0xFFFFFFFFu;
constexpr int kDaemons = 3;

tp_listblk points[] = {
    {"port:up", "TP:verify", "port up"}, {"link", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
tp_actblk actions[] = {{"APP:reset", ruvedtest::noop_action}, {nullptr, nullptr}};

// One daemon's registration: its record and descriptor live for the input.
struct Daemon {
    tp_tgtrec rec{};
    tp_regdesc desc{};
    bool registered = false;
};

[[noreturn]] void fail(const char *what) { fuzzfix::fail("tp_device", what); }

void fresh_daemon(Daemon &d, int i) {
    d = Daemon{};
    std::snprintf(d.rec.class_, sizeof d.rec.class_, "dev");
    std::snprintf(d.rec.unit, sizeof d.rec.unit, "%d", i);
    std::snprintf(d.rec.instance, sizeof d.rec.instance, "main");
    std::snprintf(d.rec.tgr_id, sizeof d.rec.tgr_id, "dev%d:main", i);
    d.desc = tp_regdesc{kAskDevice, points, actions, &d.rec};
}

void show_targets() {
    std::vector<char> buf(4096);
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_TARGETS;
    const int32_t rc = tp_command(buf.data(), static_cast<uint32_t>(buf.size()), &cmd);
    if (rc < 0 || static_cast<size_t>(rc) > buf.size()) fail("show result outside the buffer");
}

void run_op(uint8_t op, Daemon &d, int32_t value) {
    switch (op & 7) {
        case 0:
            d.registered = tp_register(&d.desc) == 0 || d.registered;
            break;
        case 1:
            if (d.registered) (void)tp_deregister(&d.desc);
            d.registered = false;
            break;
        case 2:
            (void)tp_get_tp_handle(d.rec.tgr_id);
            break;
        case 3:
            (void)tp_target2fssh(d.rec.tgr_id);
            break;
        case 4:
            (void)(value & 1 ? tp_del_target2fssh(&d.rec) : tp_set_target2fssh(&d.rec));
            break;
        case 5:
            (void)tp_verifyassert(value);
            break;
        case 6:
            ruved::detail::dev_arm_fsstp(d.rec.tgr_handle, value);
            break;
        default:
            show_targets();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("tp_device");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzfix::fresh_process();
    Daemon daemons[kDaemons];
    for (int i = 0; i < kDaemons; ++i) fresh_daemon(daemons[i], i);
    for (size_t at = 0; at < size;) {
        uint8_t step[4] = {0, kNoAnswer, 0, 0};
        std::memcpy(step, data + at, std::min<size_t>(size - at, 4));
        at += std::min<size_t>(size - at, 4);
        const size_t len = std::min<size_t>(step[2] | size_t{step[3]} << 8, size - at);
        if (step[1] != kNoAnswer) tvo_host_dev_push_answer(data + at, len, step[1]);
        at += len;
        if (step[0] & kQueueOnly) continue;
        run_op(step[0], daemons[(step[0] >> 3 & 3) % kDaemons], step[0] >> 5 & 3);
        if (tvo_host_dev_open_count() != 0) fail("a device descriptor left open");
        const std::string problem = ruvedtest::registry_problem();
        if (!problem.empty()) fail(problem.c_str());
    }
    fuzzfix::end_input();
    return 0;
}
