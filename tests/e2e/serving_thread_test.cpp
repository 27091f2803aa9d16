// Actions that any bus user may arm on the interpreter's own test point
// (tp_command_dbg:, passed on the daemon's serving thread ahead of every
// command) that would otherwise stop the channel: a sleep of 24.8 days, and a
// debug level of 0 while the daemon's standard output is a pipe nobody
// drains. In both the daemon goes on answering, so the operator can disarm.
#include "e2e_support.h"

#include <sys/ioctl.h>

using namespace e2e;

namespace {

constexpr const char *kTarget = "portmgr0:main";

using ServingThread = DaemonOnBus;

TEST_F(ServingThread, ASleepArmedOnTheInterpretersPointLeavesTheChannelAnswering) {
    ToolRun r = tpcmd({kTarget, "set", "tp_command_dbg:", "TP:sleepms", "2147483647", "--repeat",
                       "-1", "--pending"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every command now fires the sleep, once on the lookup and once on the
    // command itself; each is cut short.
    r = tpcmd({"--timeout", "5", "--json", kTarget, "show", "index"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(json_number(r.out, "\"tp_command_dbg:\"", "trigs"), 1) << r.out;
    r = tpcmd({"--timeout", "5", kTarget, "disable"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Disabled\n");
    r = tpcmd({"--timeout", "5", kTarget, "show", "requests"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.seconds, 4) << "a sleep fired after the point was disarmed";
}

// Bytes waiting in the pipe whose reading end is fd.
int unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST_F(ServingThread, DebugLevelZeroWithStandardOutputUndrainedLeavesTheDaemonRunning) {
    // tpdemo's standard output is a pipe this test stopped reading after its
    // first line. At level 0 every pass of its test points prints.
    // Test points are off until the first arming, so the point is not filed yet.
    ASSERT_EQ(tpcmd({kTarget, "set", "tp_command_dbg:", "TP:tptrace", "0", "--pending"}).status, 0);
    ASSERT_EQ(tpcmd({kTarget, "show", "targets"}).status, 0);
    for (const double end = now_s() + 30; unread(daemon_out) < 60000 && now_s() < end;)
        usleep(50 * 1000);
    ASSERT_GE(unread(daemon_out), 60000) << "the daemon's output never filled its pipe";

    ToolRun first = tpcmd({"--timeout", "5", "--json", kTarget, "show", "index"});
    ASSERT_EQ(first.status, 0) << first.err;
    usleep(300 * 1000);
    ToolRun second = tpcmd({"--timeout", "5", "--json", kTarget, "show", "index"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_GT(json_number(second.out, "\"port:poll\"", "hits"),
              json_number(first.out, "\"port:poll\"", "hits"))
        << "the daemon's polling thread stopped";

    // Once the pipe is read again, the first text says how much was lost.
    std::string out;
    const double end = now_s() + 20;
    for (char buf[4096];
         !has(out, " bytes not printed: standard output could not take them\n") && now_s() < end;) {
        pollfd p{daemon_out, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        const ssize_t n = read(daemon_out, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\nruved: [1-9][0-9]* bytes not printed: standard output could not "
                        "take them\n")));
    ASSERT_EQ(tpcmd({kTarget, "set", "tp_command_dbg:", "TP:tptrace", "6"}).status, 0);
    EXPECT_EQ(tpcmd({kTarget, "show", "targets"}).status, 0);
}

}  // namespace
