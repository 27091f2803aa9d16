// Fuzzes the built-in and fabric-state actions as an operator arms them:
// two registrations (one under a fabric-state handle, whose target and
// target handle the fabric-state service names, one under a handle of the
// device) offer every action; an input is up to kMaxRecords records of
// kRecord bytes, each an activation of the registration's test point with
// one action, a delay of 0, a count of 1 and the operator's argument count
// and 64-byte argument buffer as they come, followed by one pass of the
// test point with the record's actarg, which fires the request. A record:
//   action   which action (modulo 10: the five built-in ones, the four
//            fabric-state ones, none: the point's default, null_action)
//   target   bit 0: the registration under the device's handle
//   actarg   four bytes, the pass's argument (little-endian)
//   argc     one signed byte
//   argvbuf  64 bytes
//
// Nothing here sleeps or reboots: the host's sleep is capped at 0 and its
// reboot only records. Each firing is checked against what the action must
// do with the arguments it received: the sleep asked for, the assertion
// reports (kind, expression), the debug level and event-log selector, the
// debug point armed through the device, the reboot and the reason handed
// to the high-availability tool; the event-log entry of the firing, the
// request gone, and nothing else reported.
#include "fuzz_fixture.h"

#include "client/client.h"

#include <ruved/tp_cmd.h>
#include <tvo/fssd.h>
#include <tvo/host_control.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

// The sanitizers' report descriptor, when a sanitizer runtime is linked.
extern "C" [[gnu::weak]] void __sanitizer_set_report_fd(void *fd);

namespace {

constexpr size_t kMaxRecords = 8;
constexpr size_t kRecord = 7 + 64;
constexpr uint32_t kFss = 0x00000042;          // issued by the fabric-state service
constexpr uint32_t kDev = TP_HNDL_NONFSS | 9;  // issued by the test point device
const char kSite[] = "p:x";

const char *const kActions[] = {
    "TP:sleepms",     "TP:verify",     "TP:assert",   "TP:tptrace", "TP:raslog",
    "FSS:failbefore", "FSS:failafter", "FSS:failnow", "FSS:no_op",  ""};

// The reboot stand-in reports each reboot on standard error: fd 2 goes
// nowhere while a test point fires. The sanitizers report to a copy of it.
int report_fd = 2;
int null_fd = -1;

[[noreturn]] void fail(const char *what) {
    dprintf(report_fd, "actions fuzz: %s\n", what);
    std::abort();
}

tp_listblk points[] = {{kSite, nullptr, "a point"}, {nullptr, nullptr, nullptr}};
tp_tgtrec targets[2];
tp_regdesc regs[2];

void register_both() {
    const uint32_t handles[2] = {kFss, kDev};
    for (int i = 0; i < 2; ++i) {
        targets[i] = {};
        std::strcpy(targets[i].class_, "act");
        std::strcpy(targets[i].unit, "0");
        std::strcpy(targets[i].instance, i == 0 ? "fss" : "dev");
        targets[i].tgr_handle = handles[i];  // the fabric-state service's replaces it
        regs[i] = {handles[i], points, nullptr, &targets[i]};
        if (tp_register(&regs[i]) != 0) fail("registration");
        // A first pass makes the index block, so requests attach to it.
        testpoint(handles[i], kSite, "*", nullptr);
    }
}

// The operator's first argument as the firing received it, or none.
struct Arg {
    bool present = false;
    std::string text;
};

Arg first_arg(const tp_actparms *req) {
    Arg a;
    if (req->ap_argc > 0 && req->ap_argv != nullptr && req->ap_argv[0] != nullptr) {
        a.present = true;
        a.text = req->ap_argv[0];
    }
    return a;
}

// The numeric rule of the actions: a first argument starting with a digit,
// read as strtol reads it in base 10 (saturated to 32 bits, as on the
// controller's 32-bit long).
bool numeric(const Arg &a, int32_t *value) {
    if (!a.present || a.text.empty() || a.text[0] < '0' || a.text[0] > '9') return false;
    const long long v = std::strtoll(a.text.c_str(), nullptr, 10);
    *value = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    return true;
}

// What the stand-ins held before a firing.
struct Snapshot {
    int sleeps, asserts, events, dev, reboots, infra;
    static Snapshot take() {
        return {tvo_host_sleep_count(), tvo_host_assert_count(), tvo_host_rasevt_count(),
                tvo_host_dev_count(),   tvo_host_reboot_count(), tvo_host_infra_count()};
    }
};

int32_t raslog_model = 0;  // the event-log selector the model expects

void check_assert(const Snapshot &s, const char *expr, uint32_t kind) {
    if (expr == nullptr) {
        if (tvo_host_assert_count() != s.asserts) fail("an assertion nobody asked for");
        return;
    }
    tvo_assert_report r{};
    if (tvo_host_assert_count() != s.asserts + 1 || tvo_host_assert_get(s.asserts, &r) != 0 ||
        std::strcmp(r.expr, expr) != 0 || (r.kind_line & 0xFF000000u) != kind)
        fail("the check action's report is not its kind and expression");
}

// The debug point armed for the fabric-state handle (value), or none for
// the device's handle.
void check_fsstp(const Snapshot &s, uint32_t handle, int32_t value) {
    if ((handle & TP_HNDL_NONFSS) != 0) {
        if (tvo_host_dev_count() != s.dev) fail("a device request for a handle of the device");
        return;
    }
    // The said of the switch's first registration, not of handle.
    uint32_t said = 0;
    tp_tgtrec ident{};
    (void)fssd_get_said(tp_hndl[0], &said, &ident);
    if (tvo_host_dev_count() != s.dev + 1 || tvo_host_dev_fsstp_value() != value ||
        static_cast<uint32_t>(tvo_host_dev_fsstp_said()) != said)
        fail("the debug point armed is not the action's");
}

void check_firing(int action, uint32_t handle, intptr_t actarg, const Arg &arg, const Snapshot &s) {
    int32_t value = 0;
    const bool num = numeric(arg, &value);
    const char *assert_expr = nullptr;
    uint32_t assert_kind = 0;
    bool reboot = false;
    int32_t sleep_ms = -1;
    switch (action) {
        case 0:  // TP:sleepms
            sleep_ms = !num ? 3000 : value > 0 ? value : -1;
            break;
        case 1:  // TP:verify
        case 2:  // TP:assert
            assert_kind = action == 1 ? 0x40000000u : 0x80000000u;
            if (!num)
                assert_expr = "0";
            else if (static_cast<int32_t>(actarg) == value)
                assert_expr = "PTR2INT(actarg) != atoi(argv[0])";
            break;
        case 3:  // TP:tptrace
            if (num && ruved::detail::dbg_level() != value)
                fail("TP:tptrace did not set the level");
            if (!num && ruved::detail::dbg_level() != 0) fail("TP:tptrace changed the level");
            break;
        case 4:  // TP:raslog
            raslog_model = num && value >= 0 && value <= 3 ? value : 0;
            break;
        case 5:  // FSS:failbefore
        case 6:  // FSS:failafter
            check_fsstp(s, handle,
                        num && value != static_cast<int32_t>(actarg) ? FSS_DBG_NONE
                        : action == 5                                ? FSS_DBG_BEFORE
                                                                     : FSS_DBG_AFTER);
            break;
        case 7:  // FSS:failnow
            reboot = actarg == 0 || !arg.present ||
                     static_cast<uintptr_t>(actarg) == std::strtoul(arg.text.c_str(), nullptr, 0);
            break;
        case 8:  // FSS:no_op
            check_fsstp(s, handle, FSS_DBG_NONE);
            break;
        default:  // null_action: a trace, nothing else
            break;
    }
    if (action != 5 && action != 6 && action != 8 && tvo_host_dev_count() != s.dev)
        fail("a device request from an action that makes none");
    check_assert(s, assert_expr, assert_kind);
    if (tvo_host_sleep_count() != s.sleeps + (sleep_ms >= 0 ? 1 : 0) ||
        (sleep_ms >= 0 && tvo_host_sleep_last_ms() != sleep_ms))
        fail("the sleep asked for is not the argument's");
    if (tvo_host_reboot_count() != s.reboots + (reboot ? 1 : 0)) fail("reboot, or not, wrongly");
    if (reboot) {
        char joined[128];
        int argc = 0;
        if (tvo_host_infra_count() != s.infra + 1 ||
            tvo_host_infra_get(s.infra, joined, sizeof joined, &argc) != 0 || argc != 3 ||
            std::strcmp(joined,
                        "/sbin/hainfo\x1fRebootReason\x1f"
                        "FSS:failnow") != 0)
            fail("the reboot reason did not go to the high-availability tool as one argument");
    } else if (tvo_host_infra_count() != s.infra) {
        fail("a command ran without a reboot");
    }
    if (ruved::detail::raslog_level() != raslog_model) fail("the event-log selector");
}

void run_record(const uint8_t *r) {
    const int action = r[0] % 10;
    const tp_tgtrec &target = targets[r[1] & 1];
    const uint32_t handle = (r[1] & 1) ? kDev : kFss;
    // What testpoint resolves handle to, and the actions receive.
    const uint32_t resolved = target.tgr_handle;
    const auto actarg = static_cast<intptr_t>(static_cast<int32_t>(
        uint32_t{r[2]} | uint32_t{r[3]} << 8 | uint32_t{r[4]} << 16 | uint32_t{r[5]} << 24));

    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_ACTIVATE;
    std::memcpy(cmd.tpc_tid, target.tgr_id, sizeof cmd.tpc_tid);
    std::strcpy(cmd.tpc_tpid, kSite);
    std::strcpy(cmd.tpc_actid, kActions[action]);
    cmd.tpc_count = 1;
    cmd.tpc_argc = static_cast<int8_t>(r[6]);
    std::memcpy(cmd.tpc_argvbuf, r + 7, sizeof cmd.tpc_argvbuf);
    char reply[512];
    (void)tp_command(reply, sizeof reply, &cmd);
    fuzzfix::after_command("actions");

    // Armed or not, the pass goes through; only an armed request fires.
    tp_iblk *blk = tp_index_lookup(resolved, kSite);
    const tp_actparms *req = blk != nullptr ? blk->tpi_parms : nullptr;
    const Arg arg = req != nullptr ? first_arg(req) : Arg{};
    const int32_t trigs = blk != nullptr ? blk->tpi_trigs : 0;
    const Snapshot s = Snapshot::take();
    dup2(null_fd, 2);
    testpoint(handle, kSite, "*", reinterpret_cast<void *>(actarg));
    dup2(report_fd, 2);
    blk = tp_index_lookup(resolved, kSite);
    if (blk == nullptr) fail("the first pass made no index block");
    if (req == nullptr) {
        if (blk->tpi_trigs != trigs || tvo_host_rasevt_count() != s.events)
            fail("an unarmed point fired");
        return;
    }
    if (blk->tpi_trigs != trigs + 1 || blk->tpi_parms != nullptr)
        fail("the request did not fire once and go");
    if (tvo_host_rasevt_count() != s.events + (raslog_model == 3 ? 0 : 1))
        fail("the firing's event-log entry");
    check_firing(action, resolved, actarg, arg, s);
    ruved::detail::set_dbg_level(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("actions");
    // The actions are asked to assert: the handler records instead.
    setenv("TVO_ASSERT_ABORT", "0", 1);
    report_fd = dup(2);
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report_fd < 0 || null_fd < 0) fail("cannot copy stderr");
    if (&__sanitizer_set_report_fd != nullptr)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(report_fd)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzfix::fresh_process();
    tvo_host_sleep_set_cap(0);
    // The event-log selector belongs to the process: the library's own
    // TP:raslog with 0 puts it back to where a process starts.
    char zero[] = "0";
    char *argv0[] = {zero, nullptr};
    ruved::detail::tp_builtin_actions[5].tpa_func(0, nullptr, nullptr, nullptr, 1, argv0);
    raslog_model = 0;
    register_both();
    for (size_t n = 0; n < kMaxRecords && (n + 1) * kRecord <= size; ++n)
        run_record(data + n * kRecord);
    fuzzfix::end_input();
    return 0;
}
