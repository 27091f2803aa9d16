// The fabric-state actions, offered to every registration handle next to the
// built-in ones: arm a fail-before or fail-after debug point in the fabric
// state synchronisation service, clear it, or reboot the controller at once.
// Arming goes through the test point device; the reboot reason is handed to
// the high-availability tool as one argument of an argument vector.
#include "client/client.h"
#include "client/device.h"
#include "platform/debug.h"
#include "platform/stdout_print.h"
#include "platform/os.h"
#include "registry/registry.h"

#include <ruved/tp_client.h>
#include <tvo/fssd.h>
#include <tvo/infra.h>
#include <tvo/switch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/reboot.h>

using namespace ruved::detail;

namespace {

constexpr char kHainfo[] = "/sbin/hainfo";
constexpr char kRebootReason[] = "RebootReason";
// The whole command, "/sbin/hainfo RebootReason <reason>", stays within 63
// characters; the reason gets what the two fixed words leave.
constexpr size_t kCommandMax = 63;
constexpr size_t kReasonMax = kCommandMax - (sizeof kHainfo - 1) - (sizeof kRebootReason - 1) - 2;

// FSS:failbefore and FSS:failafter: the value each arms and where their
// traces differ.
struct FailTwin {
    const char *name;
    int32_t value;
    int32_t level;          // level of the argument and clearing traces
    const char *armed_fmt;  // decision trace when the point stays armed
};
constexpr FailTwin kBefore = {"failbefore", FSS_DBG_BEFORE, 6, "fssh=%xh FSS_DBG_BEFORE flg=%d\n"};
constexpr FailTwin kAfter = {"failafter", FSS_DBG_AFTER, 5, "fssh=%xh FSS_DBG_AFTER\n"};

// A numeric operator argument that differs from actarg clears the point
// instead of arming it; any other argument arms it.
void fail_twin(const FailTwin &twin, uint32_t fssh, const char *tpid, const char *actid,
               void *actarg, int32_t argc, char **argv) {
    TP_DBG(5, "fss_act_%s fssh=%xh actarg=%p TP=%s act=%s\n", twin.name, fssh, actarg,
           or_null(tpid), or_null(actid));
    int32_t value = twin.value;
    int32_t arg = 0;
    if (numeric_arg(argc, argv, &arg)) {
        TP_DBG(twin.level, "%s arc=%d argv=%xh\n", twin.name, argc, static_cast<uint32_t>(arg));
        if (arg != static_cast<int32_t>(reinterpret_cast<intptr_t>(actarg))) value = FSS_DBG_NONE;
    }
    if (value == FSS_DBG_NONE)
        TP_DBG(twin.level, "fssh=%xh FSS_DBG_NONE\n", fssh);
    else
        TP_DBG(5, twin.armed_fmt, fssh, value);
    tp_set_fsstp(fssh, value);
}

}  // namespace

extern "C" {

const tp_actblk fss_actions[] = {
    {"FSS:failbefore", fss_act_failbefore},
    {"FSS:failafter", fss_act_failafter},
    {"FSS:failnow", fss_act_failnow},
    {"FSS:no_op", fss_act_no_op},
    {nullptr, nullptr},
};

RUVED_API void tp_set_fsstp(uint32_t handle, int32_t value) {
    if ((handle & TP_HNDL_NONFSS) != 0) return;
    const int sw = getMySwitch();
    // The debug point belongs to the switch's registration, not to handle.
    const uint32_t reg = (sw >= 0 && sw < TP_SWITCH_SLOTS) ? load_relaxed(tp_hndl[sw]) : 0;
    TP_DBG(5, "set_fsstp hndl=%xh fssh=%xh\n", reg, handle);
    uint32_t said = 0;
    Ident ident = {};
    (void)fssd_get_said(reg, &said, &ident);
    TP_DBG(6, "set_fsstp op=%d status=%d fssh=%x/%x %.16s%.16s:%.16s\n", value, 0, reg, handle,
           ident.class_, ident.unit, ident.instance);
    dev_arm_fsstp(said, value);
}

RUVED_API void tp_failnow(const char *reason) {
    reason = or_null(reason);
    TP_DBG(5, "tp_failnow=%s\n", reason);
    stdout_printf("tp_failnow:%s\n", reason);

    char prog[sizeof kHainfo];
    char word[sizeof kRebootReason];
    char why[kReasonMax + 1];
    std::memcpy(prog, kHainfo, sizeof prog);
    std::memcpy(word, kRebootReason, sizeof word);
    std::snprintf(why, sizeof why, "%s", reason);
    char *const argv[] = {prog, word, why, nullptr};
    (void)tvo_infra_system(argv, 2, 0);

    (void)ruved::platform::reboot_now(RB_AUTOBOOT);
}

RUVED_API void fss_act_failbefore(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                                  int32_t argc, char **argv) {
    fail_twin(kBefore, fssh, tpid, actid, actarg, argc, argv);
}

RUVED_API void fss_act_failafter(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                                 int32_t argc, char **argv) {
    fail_twin(kAfter, fssh, tpid, actid, actarg, argc, argv);
}

RUVED_API void fss_act_no_op(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                             int32_t, char **) {
    TP_DBG(4, "fss_act_no_op fssh=%xh actarg=%p TP=%s act=%s\n", fssh, actarg, or_null(tpid),
           or_null(actid));
    TP_DBG(5, "fssh=%xh FSS_DBG_NONE\n", fssh);
    tp_set_fsstp(fssh, FSS_DBG_NONE);
}

// Reboots unless both an actarg and an argument are given and they differ;
// the argument is read as strtoul base 0 reads it, so 0x10 and 16 agree and
// a text without digits reads as 0.
RUVED_API void fss_act_failnow(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                               int32_t argc, char **argv) {
    TP_DBG(4, "fss_act_failnow fssh=%xh actarg=%p TP=%s act=%s argc=%d\n", fssh, actarg,
           or_null(tpid), or_null(actid), argc);
    const bool no_arg = argc <= 0 || argv == nullptr || argv[0] == nullptr;
    if (actarg == nullptr || no_arg ||
        reinterpret_cast<uintptr_t>(actarg) == std::strtoul(argv[0], nullptr, 0))
        tp_failnow("FSS:failnow");
}

RUVED_API void fss_act_stopdata(uint32_t, const char *, const char *, void *, int32_t, char **) {}

RUVED_API void fss_act_trace(uint32_t, const char *, const char *, void *, int32_t, char **) {}

}  // extern "C"
