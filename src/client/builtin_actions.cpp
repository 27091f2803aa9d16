// The library's own actions, offered to every registration handle: the
// null action that only traces, a sleep (bounded on the thread serving the
// bus), the verify and assert checks, a debug-level change and the event-log
// selector of the trigger path. Each takes at most one operator argument,
// and only as a number; anything else takes the path of a missing argument.
#include "client/client.h"
#include "platform/atomics.h"
#include "platform/debug.h"
#include "platform/os.h"
#include "platform/serving.h"

#include <climits>
#include <cstdlib>

namespace ruved::detail {
namespace {

constexpr int32_t kDefaultSleepMs = 3000;
// The longest sleep on the thread serving the bus. That thread answers the
// process's requests one at a time, so a sleep there (the interpreter's own
// test point fires on it, ahead of every command) holds up every request
// behind it: unbounded, one command could put the channel to sleep for
// weeks, with nothing left that could disarm it. Half a second still delays
// a command visibly (to test an operator's time-outs) while every caller,
// whose shortest wait for an answer is one second, gets its answer and can
// disarm the point. Other threads sleep as long as they are asked.
constexpr int32_t kServingSleepMaxMs = 500;

// Which event-log entry firings write (TP:raslog): a relaxed word, set by the
// action on any thread and read at every firing.
int32_t g_raslog_level = 0;

int32_t as_int32(void *p) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(p)); }

void tp_null_action(uint32_t fssh, const char *tpid, const char *actid, void *actarg, int32_t argc,
                    char **argv) {
    TP_DBG(1, "%p, %s, %s, %p, %d, %p\n", as_ptr(fssh), or_null(tpid), or_null(actid), actarg, argc,
           static_cast<void *>(argv));
}

void tp_act_sleepms(uint32_t, const char *, const char *, void *, int32_t argc, char **argv) {
    int32_t ms = kDefaultSleepMs;
    int32_t value = 0;
    if (numeric_arg(argc, argv, &value)) {
        if (value <= 0) {
            TP_DBG(6, "Invalid TP:delayms (%s)\n", argv[0]);
            return;
        }
        ms = value;
    }
    if (ms > kServingSleepMaxMs && on_serving_thread()) {
        TP_DBG(6, "TP:sleepms %d ms bounded to %d ms on the thread serving the bus\n", ms,
               kServingSleepMaxMs);
        ms = kServingSleepMaxMs;
    }
    TP_DBG(5, "Trigger tp_delayms: sleeping for %d ms\n", ms);
    ruved::platform::sleep_ms(ms);
}

// TP:verify and TP:assert differ only in the kind they report and the name
// in their traces.
struct CheckAction {
    const char *name;
    uint32_t kind;
};

void check_action(const CheckAction &act, uint32_t fssh, const char *tpid, const char *actid,
                  void *actarg, int32_t argc, char **argv) {
    TP_DBG(5, "%s fssh=%xh actarg=%p TP=%s act=%s\n", act.name, fssh, actarg, or_null(tpid),
           or_null(actid));
    int32_t value = 0;
    if (!numeric_arg(argc, argv, &value)) {
        (void)report_failed(act.kind, "0", __FILE_NAME__, __LINE__);
        return;
    }
    TP_DBG(10, "%s arc=%d argv=%xh\n", act.name, argc, static_cast<uint32_t>(value));
    if (as_int32(actarg) == value)
        (void)report_failed(act.kind, "PTR2INT(actarg) != atoi(argv[0])", __FILE_NAME__, __LINE__);
}

void tp_act_verify(uint32_t fssh, const char *tpid, const char *actid, void *actarg, int32_t argc,
                   char **argv) {
    check_action({"TP:verify", kVerifyKind}, fssh, tpid, actid, actarg, argc, argv);
}

void tp_act_assert(uint32_t fssh, const char *tpid, const char *actid, void *actarg, int32_t argc,
                   char **argv) {
    check_action({"TP:assert", kAssertKind}, fssh, tpid, actid, actarg, argc, argv);
}

void tp_act_tptrace(uint32_t fssh, const char *tpid, const char *actid, void *actarg, int32_t argc,
                    char **argv) {
    TP_DBG(4, "fssh=%p tpid=%s actid=%s actarg=%lxh\n", as_ptr(fssh), or_null(tpid), or_null(actid),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(actarg)));
    int32_t value = 0;
    if (!numeric_arg(argc, argv, &value)) {
        TP_DBG(10, "skip tp_tptrace, tp_dbglevel=%d\n", dbg_level());
        return;
    }
    const int32_t old = dbg_level();
    set_dbg_level(value);
    TP_DBG(10, "set tp_dbglevel from=%d to=%d\n", old, value);
}

void tp_act_raslog(uint32_t fssh, const char *tpid, const char *actid, void *actarg, int32_t argc,
                   char **argv) {
    TP_DBG(5, "%p tp_act_raslog arg=%p TP=%s act=%s \n", as_ptr(fssh), actarg, or_null(tpid),
           or_null(actid));
    int32_t level = 0;
    int32_t value = 0;
    if (numeric_arg(argc, argv, &value)) {
        TP_DBG(10, "TP:raslog arc=%d argv=%xh\n", argc, static_cast<uint32_t>(value));
        if (value >= 0 && value <= 3) level = value;
    }
    store_relaxed(g_raslog_level, level);
}

}  // namespace

const tp_actblk tp_builtin_actions[] = {
    {"null_action", tp_null_action},
    {"TP:sleepms", tp_act_sleepms},
    {"TP:verify", tp_act_verify},
    {"TP:assert", tp_act_assert},
    {"TP:tptrace", tp_act_tptrace},
    {"TP:raslog", tp_act_raslog},
    {nullptr, nullptr},
};

int32_t raslog_level() { return load_relaxed(g_raslog_level); }

bool numeric_arg(int32_t argc, char *const *argv, int32_t *value) {
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return false;
    if (argv[0][0] < '0' || argv[0][0] > '9') return false;
    const long v = std::strtol(argv[0], nullptr, 10);
    *value = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
    return true;
}

}  // namespace ruved::detail
