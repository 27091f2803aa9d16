// End to end, each a program of its own: the iscd broker, the sample daemon
// tpdemo serving the channel on the library's thread, and the operator's
// tool tpcmd. An operator lists the target, arms a point, watches it fire
// and disarms it; then the failures an operator meets: an unknown target, a
// bad parameter, a wait that times out, a daemon killed during a wait, the
// bus gone, and a command of the wrong size sent straight over the bus.
// Allocation tracing of the daemon is switched on and off remotely; the
// daemon's trace records are read from the files the host trace service
// writes under TVO_TRACE_DIR.
#include "e2e_support.h"
#include "sanitizer_build.h"

#include <ruved/rasc.h>
#include <ruved/tp_cmd.h>
#include <tvo/host_control.h>

#include <sys/stat.h>

#include <regex>

using namespace e2e;

namespace {

constexpr const char *kTarget = "portmgr0:main";

// Sanitizer runtimes own malloc and free, so the library records no
// allocation there (it still switches tracing on and off).
constexpr bool kAllocationsRecorded = !kSanitizerOwnsAllocator;

using EndToEnd = DaemonOnBus;

TEST_F(EndToEnd, OperatorArmsWatchesAndDisarmsAPoint) {
    ToolRun r = tpcmd({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "{\"target\": \"portmgr0:main\", \"handle\": \"" + handle_text +
                               "\", \"pid\": " + std::to_string(daemon)))
        << r.out;

    r = tpcmd({kTarget, "show", "points"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *point : {"port:poll", "link:up", "link:down"})
        EXPECT_TRUE(has(r.out, point)) << r.out;

    // "se" abbreviates "set" (activate). Armed first with a delay it cannot
    // reach during the test, so that the request can be read back.
    r = tpcmd({kTarget, "se", "port:poll", "TP:sleepms", "50", "--delay", "1000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Test point port:poll activated\n");

    r = tpcmd({"--json", kTarget, "sh", "req"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"active\": [{\"point\": \"port:poll\", \"action\": \"TP:sleepms\""))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "\"requested\": {\"delay\": 1000000, \"count\": 1, \"repeat\": 0}, "
                    "\"args\": [\"50\"]"))
        << r.out;

    // Armed again, the request replaces the first and fires after 5 polls.
    r = tpcmd({kTarget, "activate", "port:poll", "TP:sleepms", "50", "--delay", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Replacing previous active request for port:poll\nTest point port:poll activated\n");

    r = tpcmd({kTarget, "wait", "port:poll", "trigs", "1", "--timeout", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("port:poll: [0-9]+ hits, 1 trigs since armed\n")))
        << r.out;

    r = tpcmd({"--json", kTarget, "show", "index"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_number(r.out, "\"point\": \"port:poll\"", "trigs"), 1) << r.out;
    EXPECT_GE(json_number(r.out, "\"point\": \"port:poll\"", "hits"), 6) << r.out;
    EXPECT_TRUE(has(r.out, "\"armed\": null")) << "the request completed: " << r.out;

    r = tpcmd({kTarget, "en"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Enabled\n");
    r = tpcmd({kTarget, "disable"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Disabled\n");

    r = tpcmd({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Examples:\n  tpcmd list\n")) << r.out;
}

// A daemon started before the bus says that it waits; once iscd comes the
// library registers it on its own, without another registration, and an
// operator reaches it.
class DaemonBeforeBus : public EndToEnd {
protected:
    void SetUp() override {}  // no bus yet, and no daemon
};

TEST_F(DaemonBeforeBus, IsReachedOnceTheBusComes) {
    launch_daemon();
    std::string line;  // its own first line, after the library's debug prints
    while (!(line = line_of(daemon_out)).empty() && line.rfind("tpdemo: ", 0) != 0) {
    }
    EXPECT_EQ(line, "tpdemo: waiting for the message bus at " + sock);
    EXPECT_EQ(tpcmd({"list"}).status, 4) << "no bus yet";
    start_bus();
    await_ready();
    ToolRun r = tpcmd({kTarget, "activate", "port:poll", "TP:sleepms", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tpcmd({kTarget, "wait", "port:poll", "trigs", "1", "--timeout", "60"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A second daemon on the same host gets a handle of its own from its
// device, so the operator reaches each one alone.
TEST_F(EndToEnd, TwoDaemonsOnOneHostAreEachReachable) {
    int out2;
    const pid_t second = launch({TPDEMO_PATH, "--quiet", "--instance", "second"}, &out2);
    ASSERT_GT(second, 0);
    struct Stop {
        pid_t pid;
        int out;
        ~Stop() {
            kill(pid, SIGTERM);
            EXPECT_EQ(wait_child(pid), 0);
            close(out);
        }
    } stop{second, out2};
    std::string line;
    while ((line = line_of(out2)).find("ready") == std::string::npos)
        ASSERT_FALSE(line.empty()) << "second tpdemo did not start";
    EXPECT_TRUE(has(line, "target portmgr0:second ready")) << line;
    ToolRun r = tpcmd({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "\"shared\": true")) << r.out;
    EXPECT_TRUE(has(r.out, "\"target\": \"portmgr0:second\"")) << r.out;
    r = tpcmd({"portmgr0:second", "activate", "link:up"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tpcmd({"--json", kTarget, "show", "requests"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"waiting\": [], \"active\": []"))
        << "armed in the wrong daemon: " << r.out;
    r = tpcmd({"--json", "portmgr0:second", "show", "requests"});
    EXPECT_TRUE(has(r.out, "\"point\": \"link:up\"")) << r.out;
}

TEST_F(EndToEnd, OperatorErrorsHaveOneLineAndTheirOwnExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"nosuch0:target", "show"}, 3, "tpcmd: unknown target nosuch0:target"},
        {{kTarget, "activate", "port:poll", "--count", "0"},
         2,
         "tpcmd: --count takes a number from 1"},
        {{kTarget, "s"}, 2, "tpcmd: unknown or ambiguous command 's'"},
        {{kTarget, "show", "a"}, 2, "tpcmd: unknown or ambiguous section 'a'"},
        {{kTarget, "wait", "link:nosuch", "hits", "1", "--timeout", "1", "--total"},
         5,
         "tpcmd: timed out after 1 s: link:nosuch has 0 hits in all"},
        {{kTarget, "wait", "link:up", "hits", "1"},
         1,
         "tpcmd: test point link:up of portmgr0:main has no request to count from"},
        {{"mtrace", "1", "on"}, 3, "tpcmd: process 1 takes no resource-monitor commands"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ToolRun r = tpcmd(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(EndToEnd, DaemonKilledDuringAWaitEndsItAtOnce) {
    int out, err;
    const std::string tp = dir + "/175.trc";
    const int before = requests_served(tp);
    const pid_t waiter = launch(
        {TPCMD_PATH, kTarget, "wait", "link:nosuch", "hits", "1", "--timeout", "120", "--total"},
        &out, &err);
    // Killed once tpcmd has found the target and polls its index.
    for (const double end = now_s() + 60; requests_served(tp) < before + 3 && now_s() < end;)
        usleep(20 * 1000);
    EXPECT_GE(requests_served(tp), before + 3) << "tpcmd never began to wait";
    kill(daemon, SIGKILL);
    wait_child(daemon);
    close(daemon_out);
    daemon = -1;
    const double killed = now_s();
    EXPECT_EQ(wait_child(waiter, 60), 1);
    EXPECT_LT(now_s() - killed, 30) << "tpcmd waited out its time-out";
    const std::string text = all_of(err);
    close(out);
    EXPECT_TRUE(
        std::regex_match(text, std::regex("tpcmd: target portmgr0:main \\(pid [0-9]+\\) (went away "
                                          "before answering|is no longer on the bus)\n")))
        << text;
}

TEST_F(EndToEnd, BusGoneIsItsOwnFailure) {
    stop_bus();
    const ToolRun r = tpcmd({"list"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "tpcmd: cannot reach the message bus at " + sock + " (is iscd running?)\n");
}

// A command one byte short or long is answered at once with size -1 and no
// data, and runs nothing.
TEST_F(EndToEnd, SizeMismatchedCommandIsAnsweredAtOnce) {
    for (uint32_t sz : {RASC_TPCMD_SIZE - 1u, RASC_TPCMD_SIZE + 1u}) {
        SCOPED_TRACE(sz);
        std::vector<uint8_t> payload(RASC_TPCMD_SIZE + 1, 0);
        tp_cmdblk cmd{};
        cmd.tpc_cmd = TP_CMD_ENABLE;
        std::memcpy(&payload[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
        const BusAnswer a = ask(RASC_TY_TP, payload, sz, handle, 5);
        EXPECT_EQ(a.rc, 0);
        EXPECT_LT(a.seconds, 4) << "the answer did not come at once";
        EXPECT_EQ(a.sz, 0xFFFFFFFFu);
        EXPECT_EQ(a.tid, 3u);
        EXPECT_EQ(a.first, 0x5A);
    }
    const ToolRun r = tpcmd({"--json", kTarget, "show", "all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "Enabled"));
}

TEST_F(EndToEnd, AllocationTracingSwitchedOnAndOffOverTheBus) {
    const std::string pid = std::to_string(daemon);
    const std::string rm = dir + "/222.trc", tp = dir + "/175.trc";
    // A command naming another process's id, sent to this one, does nothing.
    std::vector<uint8_t> payload(RASC_RMCMD_SIZE, 0);
    const uint32_t other = static_cast<uint32_t>(daemon) + 1;
    payload[0] = static_cast<uint8_t>(other >> 24), payload[1] = static_cast<uint8_t>(other >> 16);
    payload[2] = static_cast<uint8_t>(other >> 8), payload[3] = static_cast<uint8_t>(other);
    payload[7] = RASC_RM_START;
    const BusAnswer a =
        ask(RASC_TY_RM, payload, RASC_RMCMD_SIZE, static_cast<uint32_t>(daemon), 10);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.sz, 0u);
    EXPECT_TRUE(traced_in(tp, "Err pid=" + std::to_string(other) + " " + pid));
    EXPECT_FALSE(traced_in(tp, "Start mtrace")) << "tracing started for another process's command";

    ToolRun r = tpcmd({"mtrace", pid, "on", "portmgr"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "process " + pid + " took the request to turn memory-allocation tracing on\n");
    EXPECT_TRUE(traced_in(tp, "Start mtrace pid=" + pid));
    // Arming a point allocates its request in the daemon, disarming frees it.
    const auto arm_and_disarm = [] {
        ASSERT_EQ(tpcmd({kTarget, "activate", "port:never", "--pending"}).status, 0);
        ASSERT_EQ(tpcmd({kTarget, "disable"}).status, 0);
    };
    arm_and_disarm();
    const auto records = trace_file(rm);
    const size_t on = records.size();
    for (const auto &rec : records) {
        ASSERT_GE(rec.second.size(), 4u);
        const auto *b = reinterpret_cast<const uint8_t *>(rec.second.data());
        EXPECT_EQ(static_cast<pid_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 |
                                     uint32_t{b[2]} << 8 | b[3]),
                  daemon);
    }
    EXPECT_TRUE(on > 0 || !kAllocationsRecorded) << "no allocation recorded while tracing was on";

    r = tpcmd({"--json", "mtrace", pid, "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"pid\": " + pid + ", \"mtrace\": \"off\"}\n");
    const size_t off = trace_file(rm).size();
    arm_and_disarm();
    EXPECT_EQ(trace_file(rm).size(), off) << "allocations recorded after tracing was switched off";
    if (!kAllocationsRecorded) GTEST_SKIP() << "allocations are not interposed under a sanitizer";
}

}  // namespace
