// Faults with real processes: the iscd broker, tptestd daemons and the
// operator's tool tpcmd. The bus is down when the daemons start and comes
// later; the bus is killed and restarted under running daemons while an
// operator loops over commands; a daemon is killed while a command waits for
// its reply; the test point device is missing or fails. Every wait is
// bounded; only processes these tests started are signalled, by pid.
#include "e2e_support.h"

#include <sys/stat.h>

#include <map>

using namespace e2e;

namespace {

struct Daemon {
    pid_t pid = -1;
    int out = -1;
    std::string target;
    uint32_t handle = 0;
    std::string first_line;  // the ready line (or the last line read)
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("TVO_TRACE_DIR"); }
    void TearDown() override {
        for (auto &[name, d] : daemons) stop(d, SIGKILL);
        bus.stop();
    }

    void start_bus() { bus.start(true); }
    void kill_bus() {
        ASSERT_TRUE(bus.running());
        bus.kill();
    }

    // Starts tptestd --instance name with more args; reads up to its ready
    // line (an empty result when it printed none and ended).
    Daemon &start_daemon(const std::string &name, std::vector<std::string> args = {}) {
        std::vector<std::string> words{TPTESTD_PATH, "--instance", name};
        words.insert(words.end(), args.begin(), args.end());
        Daemon &d = daemons[name];
        d.pid = launch(words, &d.out);
        d.target = "tptest0:" + name;
        std::string line;
        while (!(line = line_of(d.out, 60)).empty() && !has(line, " ready, handle ")) {
        }
        d.first_line = line;
        std::smatch m;
        if (std::regex_search(line, m, std::regex("handle (0x[0-9a-f]+)")))
            d.handle = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
        return d;
    }
    // Stops a daemon; its exit status.
    int stop(Daemon &d, int sig = SIGTERM) {
        if (d.pid <= 0) return -1;
        kill(d.pid, sig);
        const int st = wait_child(d.pid);
        close(d.out);
        d.pid = -1;
        return st;
    }
    bool alive(const Daemon &d) { return d.pid > 0 && waitpid(d.pid, nullptr, WNOHANG) == 0; }

    TestBus bus{"faults"};
    const std::string &sock = bus.sock();
    std::map<std::string, Daemon> daemons;
};

// A point armed with LD:count fires once within the time-out: the target
// is reachable and served.
void expect_served(const std::string &target, const char *point) {
    ToolRun r = tpcmd({target, "activate", point, "LD:count"});
    ASSERT_EQ(r.status, 0) << target << ": " << r.err;
    r = tpcmd({target, "wait", point, "trigs", "1", "--timeout", "60"});
    EXPECT_EQ(r.status, 0) << target << ": " << r.err;
}

// Daemon a keeps registering a second target; b registers nothing more
// and is caught up by the library on its own.
TEST_F(Faults, BusDownAtStartIsCaughtUpWhenItComes) {
    for (const char *name : {"a", "b"}) {
        const Daemon &d =
            start_daemon(name, std::string(name) == "a" ? std::vector<std::string>{"--churn"}
                                                        : std::vector<std::string>{});
        ASSERT_TRUE(has(d.first_line, "bus held back")) << d.first_line;
    }
    EXPECT_EQ(tpcmd({"list"}).status, 4) << "no bus yet";
    start_bus();
    for (auto &[name, d] : daemons)
        EXPECT_EQ(line_of(d.out, 60), "tptestd: bus reached, registrations caught up") << name;
    const ToolRun r = tpcmd({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (auto &[name, d] : daemons) {
        EXPECT_TRUE(has(r.out, "{\"target\": \"" + d.target + "\"")) << r.out;
        expect_served(d.target, "p1");
        EXPECT_TRUE(alive(d)) << name;
    }
    EXPECT_FALSE(has(r.out, "\"shared\": true")) << r.out;
}

// While the bus is away every command ends at once with one line and its
// own status (4: no bus; 3: the target has not come back yet); once the bus
// returns the same daemons, with their armed requests, answer again.
TEST_F(Faults, BusKilledAndRestartedUnderRunningDaemons) {
    start_bus();
    for (const char *name : {"a", "b"}) ASSERT_GT(start_daemon(name).handle, 0u);
    const Daemon &a = daemons["a"];
    ToolRun r = tpcmd({a.target, "activate", "p5", "LD:count", "--delay", "100000000"});
    ASSERT_EQ(r.status, 0) << r.err;

    kill_bus();
    int away = 0;
    for (int i = 0; i < 5; ++i) {
        r = tpcmd({"--timeout", "5", a.target, "show", "requests"});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err,
                  "tpcmd: cannot reach the message bus at " + sock + " (is iscd running?)\n");
        EXPECT_LT(r.seconds, 15) << "a command hung while the bus was away";
        away += r.status == 4;
        usleep(100 * 1000);
    }
    EXPECT_EQ(away, 5);
    // The crashed broker left its socket and lock file; the new one takes
    // them over.
    start_bus();

    // Back within the daemons' reconnection (a second or so).
    bool back = false;
    for (const double end = now_s() + 60; !back && now_s() < end; usleep(100 * 1000)) {
        r = tpcmd({"--timeout", "5", "--json", a.target, "show", "requests"});
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status << " " << r.err;
        EXPECT_LT(r.seconds, 15) << "a command hung while the daemons came back";
        if (r.status != 0) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        back = r.status == 0;
    }
    ASSERT_TRUE(back) << "the daemon never answered again";
    EXPECT_TRUE(has(r.out, "\"point\": \"p5\"")) << "the armed request was lost: " << r.out;
    for (auto &[name, d] : daemons) {
        EXPECT_TRUE(alive(d)) << name << " restarted or died";
        bool listed = false;
        for (const double end = now_s() + 60; !listed && now_s() < end; usleep(100 * 1000))
            listed = has(tpcmd({"list"}).out, d.target);
        EXPECT_TRUE(listed) << name;
        expect_served(d.target, "p2");
    }
}

// A daemon stopped while a request to it is outstanding, then killed: the
// waiting requester learns at once that the peer went away, long before its
// wait runs out, and the bus goes on serving the others.
TEST_F(Faults, TargetKilledWhileACommandWaitsForItsReply) {
    start_bus();
    Daemon &a = start_daemon("a");
    ASSERT_GT(a.handle, 0u);
    ASSERT_GT(start_daemon("b").handle, 0u);
    ASSERT_TRUE(stop_process(a.pid));

    Pipe result;
    const uint32_t oid = a.handle;
    const pid_t requester = spawn([&] {
        CHILD_CHECK(join_bus("operator") >= 0);
        std::vector<uint8_t> payload(RASC_TPCMD_SIZE, 0), reply(RASC_TPCMD_SIZE, 0);
        payload[RASC_TPCMD_LEN_OFF + 2] = RASC_TPCMD_SBUF_SIZE >> 8;
        payload[RASC_TPCMD_LEN_OFF + 3] = RASC_TPCMD_SBUF_SIZE & 0xFF;
        isc_msg_t msg{RASC_TY_TP, 9, 0, RASC_TPCMD_SIZE, {}, payload.data()};
        isc_msg_t rp{0, 0, 0, RASC_TPCMD_SIZE, {}, reply.data()};
        const isc_reqopt_t opt{60, oid, &rp};
        result.put(isc_send_request(detail::g_isch, &msg, &opt));
        return 0;
    });
    int32_t rc = 0;
    EXPECT_FALSE(result.get(&rc, 1)) << "answered although the daemon is stopped: " << rc;
    const double killed = now_s();
    EXPECT_EQ(stop(a, SIGKILL), 1000 + SIGKILL);
    ASSERT_TRUE(result.get(&rc, 30)) << "the requester waited out its time";
    EXPECT_EQ(rc, ISC_ERR_PEERGONE);
    EXPECT_LT(now_s() - killed, 10);
    EXPECT_EQ(wait_child(requester), 0);

    const ToolRun r = tpcmd({"tptest0:a", "show"});
    EXPECT_EQ(r.status, 3) << r.err;
    expect_served("tptest0:b", "p0");
}

// A missing or failing device gives no handle: the daemon refuses to start
// with one line and leaves nothing on the bus. A device that fails once the
// daemon runs fails only the registrations made from then on; the target
// registered before goes on being served.
TEST_F(Faults, DeviceMissingOrFailing) {
    start_bus();
    for (const char *mode : {"absent", "failing"}) {
        SCOPED_TRACE(mode);
        const ToolRun r = run_tool({TPTESTD_PATH, "--instance", mode, "--device", mode});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tptestd: registration failed (result -1)\n");
    }
    ToolRun r = tpcmd({"list", "--json"});
    EXPECT_EQ(r.out, "{\"targets\": [], \"unanswered\": [], \"listed\": true}\n");

    Daemon &d = start_daemon("late", {"--churn", "--device-fails-later"});
    ASSERT_GT(d.handle, 0u);
    expect_served(d.target, "p4");
    EXPECT_TRUE(alive(d));
    usleep(200 * 1000);
    kill(d.pid, SIGTERM);
    const std::string last = line_of(d.out, 60);
    EXPECT_EQ(stop(d), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(last, m, std::regex(" churns=([0-9]+)/([0-9]+)$"))) << last;
    EXPECT_EQ(m[1], "0") << "a registration succeeded without a device";
    EXPECT_NE(m[2], "0") << last;
}

// A daemon stopped while its allocations are traced exits cleanly: the
// trace service still takes records while the process runs its exit.
TEST_F(Faults, DaemonStopsCleanlyWithAllocationTracingOn) {
    start_bus();
    Daemon &d = start_daemon("traced", {"--churn"});
    ASSERT_GT(d.handle, 0u);
    const ToolRun r = tpcmd({"mtrace", std::to_string(d.pid), "on", "traced"});
    ASSERT_EQ(r.status, 0) << r.err;
    usleep(300 * 1000);
    EXPECT_EQ(stop(d), 0);
}

}  // namespace
