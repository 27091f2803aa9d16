// Start-up arming with real daemons (tptestd): points armed from RUVED_ARM
// and RUVED_ARM_FILE with no bus at all, one line on standard error for each
// entry that cannot be armed, a chance entry that makes the same number of
// firings in two processes with one seed, and the requests shown to an
// operator like any other once the bus is there. The daemons count their
// own firings and print them when stopped. Only processes these tests
// started are signalled, by pid.
#include "e2e_support.h"

#include <fstream>
#include <sstream>
#include <map>

using namespace e2e;

namespace {

struct Stopped {
    std::map<std::string, std::pair<long, long>> counts;  // point: calls, firings
    std::string err;
};

class Arming : public ::testing::Test {
protected:
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            wait_child(daemon);
        }
        bus.kill();
        unsetenv("RUVED_ARM");
        unsetenv("RUVED_ARM_FILE");
    }

    // Starts tptestd --instance name with args; returns its ready line.
    std::string start_daemon(const std::string &name, std::vector<std::string> args = {}) {
        std::vector<std::string> words{TPTESTD_PATH, "--instance", name};
        words.insert(words.end(), args.begin(), args.end());
        daemon = launch(words, &out, &err);
        return line_of(out, 60);
    }
    // Stops the daemon; its own counts and everything it said on stderr.
    Stopped stop_daemon() {
        kill(daemon, SIGTERM);
        Stopped s;
        const std::string line = line_of(out, 60);
        EXPECT_EQ(wait_child(daemon), 0) << line;
        daemon = -1;
        close(out);
        s.err = all_of(err);
        std::smatch m;
        for (std::string rest = line;
             std::regex_search(rest, m, std::regex("(p[0-9])=([0-9]+)/([0-9]+)"));
             rest = m.suffix())
            s.counts[m[1]] = {std::stol(m[2]), std::stol(m[3])};
        return s;
    }
    void write_arm_file(const std::string &text) {
        arm_file = dir + "/arm";
        std::ofstream(arm_file) << text;
        setenv("RUVED_ARM_FILE", arm_file.c_str(), 1);
    }

    TestBus bus{"arming"};
    const std::string &dir = bus.dir();
    std::string arm_file;
    pid_t daemon = -1;
    int out = -1, err = -1;
};

// With no bus, the entries of both settings are armed at registration and
// fire on schedule; the two bad entries are named, once each, and armed
// nothing; a chance entry without a seed says which one it drew.
TEST_F(Arming, ArmedAtStartWithNoBus) {
    setenv("RUVED_ARM",
           "p0=LD:count,count=3; p1=NO:such; p2=LD:count,delay=5,count=2,repeat=1;"
           "p6=LD:count,count=200,chance=0.3,seed=7; p7=LD:count,chance=0.5,count=5",
           1);
    write_arm_file("# start-up faults\np3=LD:count,count=4\np4=LD:count(,count=1\n");
    ASSERT_TRUE(
        has(start_daemon("a", {"--interval-us", "200", "--announce", "250"}), "bus held back"));
    ASSERT_EQ(line_of(out, 120), "tptestd: every point reached 250 times");
    const Stopped s = stop_daemon();
    ASSERT_EQ(s.counts.size(), 8u) << s.err;
    for (const auto &[point, c] : s.counts)
        ASSERT_GE(c.first, 250) << point << " not reached enough";
    const std::map<std::string, long> fired = {{"p0", 3}, {"p1", 0}, {"p2", 4}, {"p3", 4},
                                               {"p4", 0}, {"p5", 0}, {"p6", 55}};
    for (const auto &[point, n] : fired) EXPECT_EQ(s.counts.at(point).second, n) << point;
    EXPECT_LE(s.counts.at("p7").second, 5);

    std::istringstream lines(s.err);
    std::vector<std::string> said;
    for (std::string l; std::getline(lines, l);) said.push_back(l);
    ASSERT_EQ(said.size(), 3u) << s.err;
    EXPECT_EQ(said[0].rfind("ruved: RUVED_ARM entry 5 draws with seed ", 0), 0u) << said[0];
    EXPECT_TRUE(has(said[0], "(to replay: p7=LD:count,count=5,chance=0.5,seed=")) << said[0];
    EXPECT_EQ(said[1],
              "ruved: RUVED_ARM_FILE " + arm_file +
                  " line 3 \"p4=LD:count(,count=1\" not armed: no ')' after the arguments");
    EXPECT_EQ(said[2],
              "ruved: RUVED_ARM entry 2 \"p1=NO:such\" not armed for tptest0:a: no action NO:such "
              "for tptest0:a (tpcmd tptest0:a show actions lists them)");
}

// Once the bus is there, an operator sees the requests armed at start in
// the target's report, and disarms them as any other.
TEST_F(Arming, ArmedRequestsAreAnOperatorsToSee) {
    ASSERT_NO_FATAL_FAILURE(bus.start());
    setenv("RUVED_ARM", "p5=LD:count(9),delay=100000000;p6=LD:count,target=tptest0:other", 1);
    ASSERT_TRUE(has(start_daemon("b"), "ready"));
    ToolRun r = tpcmd({"tptest0:b", "show", "requests"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "tpid: p5  actid: LD:count  target: tptest0:b")) << r.out;
    EXPECT_TRUE(has(r.out, "args: \"9\"")) << r.out;
    EXPECT_FALSE(has(r.out, "p6")) << "an entry for another target: " << r.out;
    EXPECT_EQ(tpcmd({"tptest0:b", "disable"}).status, 0);
    r = tpcmd({"tptest0:b", "show", "requests"});
    EXPECT_FALSE(has(r.out, "p5")) << r.out;
    EXPECT_EQ(stop_daemon().err, "");
}

}  // namespace
