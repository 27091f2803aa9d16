// The operator's tool as a test harness drives it, each case with real
// programs (iscd, tpdemo daemons, tpcmd): a wait counts only the request just
// armed, every typo is refused with its reason and arms nothing, options
// stay options after the action, one point is disarmed alone, a stopped
// daemon costs only its own short deadline, and a target id that two
// processes claim is refused until the operator names one. JSON output is
// read with a JSON parser.
#include "e2e_support.h"
#include "tool_json.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <set>

using namespace e2e;
using tooltest::json;
using tooltest::one_document;

namespace {

constexpr const char *kTarget = "portmgr0:main";

struct Daemon {
    pid_t pid = -1;
    int out = -1;
};

// What a hostile peer answers every test point command with.
std::string g_hostile_reply;

int32_t answer_hostile(void *, isc_msg_t *msg, int32_t reqh) {
    if (reqh < 0 || msg->sz != RASC_TPCMD_SIZE) return 0;
    auto *p = static_cast<uint8_t *>(msg->data);
    const uint32_t n = static_cast<uint32_t>(g_hostile_reply.size());
    std::memcpy(p + RASC_TPCMD_SBUF_OFF, g_hostile_reply.c_str(), n + 1);
    for (int i = 0; i < 4; ++i) p[RASC_TPCMD_LEN_OFF + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    msg->cop = 0;
    isc_send_reply(detail::g_isch, msg, reqh);
    return 0;
}
int32_t no_reply(void *, isc_msg_t *, void *) { return 0; }
int32_t none() { return -1; }
const isc_ops_t hostile_ops = {answer_hostile, no_reply, none};

class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(bus.start());
        main = start("main");
    }
    void TearDown() override {
        for (const Daemon &d : daemons) {
            kill(d.pid, SIGCONT);
            kill(d.pid, SIGKILL);
            wait_child(d.pid);
            close(d.out);
        }
        bus.stop();
    }
    // Starts tpdemo with target portmgr0:instance and waits until it is ready.
    Daemon start(const std::string &instance) {
        Daemon d;
        d.pid =
            launch({TPDEMO_PATH, "--quiet", "--interval", "20", "--instance", instance}, &d.out);
        EXPECT_GT(d.pid, 0);
        daemons.push_back(d);
        std::string line;
        while ((line = line_of(d.out)).find("ready") == std::string::npos) {
            EXPECT_FALSE(line.empty()) << "tpdemo " << instance << " did not start";
            if (line.empty()) break;
        }
        return d;
    }
    // tpcmd's JSON output, parsed; null (and a failure) when it is not one
    // document.
    static json json_of(const ToolRun &r) { return one_document(r.out); }
    // The requests of the target, waiting and active, as JSON records.
    static json requests(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"--json", kTarget, "show", "requests"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun r = tpcmd(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const json j = json_of(r);
        json all = json::array();
        if (j.is_null()) return all;
        for (const char *list : {"waiting", "active"})
            for (const json &req : j[list]) all.push_back(req);
        return all;
    }
    static const json *request_of(const json &reqs, const std::string &point) {
        for (const json &r : reqs)
            if (r["point"] == point) return &r;
        return nullptr;
    }

    // A process that subscribed test point commands to the object ids lo to
    // hi and answers each with reply.
    pid_t start_hostile(uint32_t lo, uint32_t hi, const std::string &reply) {
        Pipe ready;
        const pid_t pid = spawn([&] {
            g_hostile_reply = reply;
            const int32_t h = join_bus("hostile", &hostile_ops);
            const isc_subent_t sub{RASC_TY_TP, 0, lo, hi};
            CHILD_CHECK(h >= 0 && isc_subscribe(h, 1, &sub) == 0 && serve_in_background());
            ready.put(h);
            for (;;) pause();
            return 0;
        });
        int32_t h;
        EXPECT_TRUE(ready.get(&h));
        daemons.push_back({pid, open("/dev/null", O_RDONLY)});
        return pid;
    }
    std::string main_handle() {
        const json listed = json_of(tpcmd({"--json", "list"}));
        EXPECT_EQ(listed["targets"].size(), 1u);
        return listed["targets"].empty() ? "" : listed["targets"][0]["handle"].get<std::string>();
    }

    TestBus bus{"harness"};
    const std::string &dir = bus.dir();
    Daemon main;
    std::vector<Daemon> daemons;
};

TEST_F(Harness, WaitCountsOnlyTheRequestJustArmed) {
    ToolRun r = tpcmd({kTarget, "set", "port:poll", "TP:sleepms", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tpcmd({"--json", kTarget, "wait", "port:poll", "trigs", "1", "--timeout", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = json_of(r);
    EXPECT_EQ(j["counted"], "since-armed") << r.out;
    EXPECT_EQ(j["trigs"], 1) << r.out;
    EXPECT_GE(j["hits"].get<int>(), 1) << r.out;

    // The point has fired before; a request it cannot reach must not pass.
    r = tpcmd({kTarget, "set", "port:poll", "TP:sleepms", "1", "--delay", "100000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tpcmd({kTarget, "wait", "port:poll", "trigs", "1", "--timeout", "1"});
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_TRUE(has(r.err, "port:poll has 0 trigs since armed, waiting for 1")) << r.err;
    EXPECT_EQ(r.out, "");

    // The cumulative form stays available, and says what it counted.
    r = tpcmd({"--json", kTarget, "wait", "port:poll", "trigs", "1", "--total", "--timeout", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = json_of(r);
    EXPECT_EQ(j["counted"], "total");
    EXPECT_GE(j["trigs"].get<int>(), 1);
}

TEST_F(Harness, TyposAreRefusedWithTheirReasonAndArmNothing) {
    // Passed once, so that what a request naming no action fires is settled.
    ASSERT_EQ(tpcmd({kTarget, "wait", "port:poll", "hits", "1", "--total"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{kTarget, "set", "port:poll", "NO:such"},
         1,
         "tpcmd: action NO:such resolves to no action of portmgr0:main (it has: "},
        {{kTarget, "set", "port:poll", "TP:sleepm5", "1"}, 1, "tpcmd: action TP:sleepm5 resolves"},
        // No action, and the point has no default: the null action would fire.
        {{kTarget, "set", "port:poll"},
         1,
         "tpcmd: test point port:poll of portmgr0:main has no default action, so a request "
         "naming none would inject nothing: name an ACTION (it has: "},
        {{kTarget, "set", "port:nosuch", "TP:sleepms", "1"},
         1,
         "tpcmd: no list of portmgr0:main names test point port:nosuch and no call site has "
         "passed it (--pending arms it for its first pass)"},
        {{kTarget, "set", "port:poll", "TP:sleepms", "-5"}, 2, "tpcmd: unknown option -5"},
        {{kTarget, "disable", "port:nosuch"},
         1,
         "tpcmd: no list of portmgr0:main names test point"},
        {{kTarget, "wait", "port:nosuch", "trigs", "1"},
         1,
         "tpcmd: test point port:nosuch of portmgr0:main has no request to count from"},
        // The report shows every argument on one line and is read back from it.
        {{kTarget, "set", "port:poll", "TP:sleepms", "1\nargc: 0"},
         2,
         "tpcmd: an action argument must be one non-empty word on one line"},
        // The seventeenth would be dropped by the daemon.
        {{kTarget, "set", "link:up", "TP:sleepms", "1",  "2",  "3",  "4",  "5",  "6", "7",
          "8",     "9",   "10",      "11",         "12", "13", "14", "15", "16", "17"},
         2,
         "tpcmd: an action takes at most 16 arguments"},
        // An empty socket (an unset variable) must not mean the default bus.
        {{"--socket", "", kTarget, "set", "port:poll", "TP:sleepms"},
         2,
         "tpcmd: --socket needs a path"},
        {{"points", "--since", dir},
         2,
         "tpcmd: cannot read the baseline " + dir + ": Is a directory"},
        // An option of another command is refused, not ignored.
        {{kTarget, "set", "port:poll", "TP:sleepms", "1", "--expect", "1"},
         2,
         "tpcmd: --expect goes with run, not activate"},
        {{kTarget, "wait", "port:poll", "trigs", "1", "-d", "5"},
         2,
         "tpcmd: --delay goes with activate and run, not wait"},
        {{"list", "--since", "base.json"}, 2, "tpcmd: --since goes with points, not list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const ToolRun r = tpcmd(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(requests().empty()) << requests();

    // The refusal names what is registered; show actions lists the same.
    const ToolRun refused = tpcmd({kTarget, "set", "port:poll", "NO:such"});
    const ToolRun actions = tpcmd({"--json", kTarget, "show", "actions"});
    ASSERT_EQ(actions.status, 0) << actions.err;
    const json listed = json_of(actions);
    for (const json &a : listed["actions"])
        EXPECT_TRUE(has(refused.err, " " + a["action"].get<std::string>()))
            << a << " not named in " << refused.err;

    // A point nothing has filed yet is armed when the operator says so.
    ToolRun r = tpcmd({kTarget, "set", "port:nosuch", "TP:sleepms", "1", "--pending"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(request_of(requests(), "port:nosuch"), nullptr);
}

TEST_F(Harness, OptionsAfterTheActionStayOptions) {
    ToolRun r =
        tpcmd({kTarget, "set", "port:poll", "TP:sleepms", "7", "-d", "100000000", "--count", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tpcmd({kTarget, "set", "link:up", "TP:sleepms", "--delay", "100000000", "--", "-5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json reqs = requests();
    const json *poll = request_of(reqs, "port:poll"), *up = request_of(reqs, "link:up");
    ASSERT_TRUE(poll != nullptr && up != nullptr) << reqs;
    EXPECT_EQ((*poll)["requested"],
              json::parse(R"({"delay": 100000000, "count": 2, "repeat": 0})"));
    EXPECT_EQ((*poll)["args"], json::parse(R"(["7"])"));
    EXPECT_EQ((*up)["requested"]["delay"], 100000000);
    EXPECT_EQ((*up)["args"], json::parse(R"(["-5"])"));
}

TEST_F(Harness, DisablingOnePointLeavesTheOthersArmed) {
    for (const char *point : {"port:poll", "link:up"})
        ASSERT_EQ(tpcmd({kTarget, "set", point, "TP:sleepms", "1", "--delay", "100000000"}).status,
                  0);
    ToolRun r = tpcmd({kTarget, "disable", "port:poll"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Test point port:poll disabled\n");
    const json reqs = requests();
    EXPECT_EQ(request_of(reqs, "port:poll"), nullptr) << reqs;
    EXPECT_NE(request_of(reqs, "link:up"), nullptr) << reqs;
    // Disarming again is no error: the point is there, its request is not.
    r = tpcmd({kTarget, "disable", "port:poll"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No request for test point port:poll\n");
}

// Timed against the 10 s time-out it used to cost, not as a speed goal.
TEST_F(Harness, StoppedDaemonCostsOnlyItsOwnDeadline) {
    const Daemon stopped = start("stopped");
    ASSERT_TRUE(stop_process(stopped.pid));
    const std::string quiet = "process " + std::to_string(stopped.pid) + " did not answer";

    ToolRun r = tpcmd({kTarget, "show", "targets"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.seconds, 5) << "the stopped daemon held up a command to another one";
    EXPECT_TRUE(has(r.out, kTarget)) << r.out;
    EXPECT_TRUE(has(r.err, quiet)) << r.err;

    r = tpcmd({"--json", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.seconds, 5);
    EXPECT_TRUE(has(r.err, quiet)) << r.err;
    const json j = json_of(r);
    ASSERT_EQ(j["targets"].size(), 1u) << r.out;
    EXPECT_EQ(j["targets"][0]["target"], kTarget);
    ASSERT_EQ(j["unanswered"].size(), 1u) << r.out;
    EXPECT_EQ(j["unanswered"][0]["pid"], stopped.pid);

    // Its own target waits out the time-out and says whom it waited for.
    r = tpcmd({"--timeout", "1", "portmgr0:stopped", "show"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(has(r.err, quiet)) << r.err;
}

TEST_F(Harness, TargetIdClaimedTwiceIsRefusedUntilOneIsChosen) {
    const Daemon twin = start("main");
    const std::string a = std::to_string(main.pid), b = std::to_string(twin.pid);
    ToolRun r = tpcmd({kTarget, "set", "link:up", "TP:sleepms", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpcmd: target portmgr0:main is claimed by processes " +
                         std::to_string(std::min(main.pid, twin.pid)) + " and " +
                         std::to_string(std::max(main.pid, twin.pid)) + " (--pid chooses one)\n");

    r = tpcmd({"--json", "list"});
    EXPECT_EQ(json_of(r)["targets"].size(), 2u) << r.out;

    r = tpcmd({kTarget, "set", "link:up", "TP:sleepms", "1", "--delay", "100000000", "--pid", b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(request_of(requests({"--pid", b}), "link:up"), nullptr);
    EXPECT_TRUE(requests({"--pid", a}).empty()) << "armed in the other process";
    r = tpcmd({kTarget, "show", "--pid", "1"});
    EXPECT_EQ(r.status, 3) << r.err;
}

// A peer's bytes never reach the terminal raw, and JSON keeps them exactly;
// a peer that names another process's handle is not believed.
TEST_F(Harness, PeerBytesAreShownEscapedAndKeptExactInJson) {
    const std::string evil = "ev\x1b]0;owned\x07il\x1b[2J";
    start_hostile(0x10000041u, 0x10000041u,
                  "\nTarget List\nHandle   TargetID\n0x10000041 " + evil + "\n" + main_handle() +
                      " portmgr0:main\n\n");

    ToolRun r = tpcmd({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "ev\\x1b]0;owned\\x07il\\x1b[2J ")) << r.out;
    EXPECT_FALSE(has(r.out, "\x1b")) << "a raw escape reached the terminal";
    r = tpcmd({"--json", "list"});
    const json j = json_of(r);
    ASSERT_EQ(j["targets"].size(), 2u) << r.out;
    EXPECT_EQ(tooltest::bytes_of(j["targets"][1]["target"]), evil);

    // The main daemon's target is reached, not refused as claimed twice.
    r = tpcmd({kTarget, "set", "link:up", "TP:sleepms", "\x1b]2;x\x07", "-d", "100000000"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tpcmd({kTarget, "show", "requests"});
    EXPECT_TRUE(has(r.out, "args: \"\\x1b]2;x\\x07\"")) << r.out;
    EXPECT_EQ(tooltest::bytes_of((*request_of(requests(), "link:up"))["args"][0]), "\x1b]2;x\x07");
}

// A peer that subscribed every object id receives whatever is sent to the
// daemon's handle and may answer first: the target is refused, never armed
// in the peer; and nothing is ever sent to object id 0 for the peer.
TEST_F(Harness, PeerCoveringEveryHandleIsRefusedNotArmed) {
    const std::string handle = main_handle();
    const pid_t peer = start_hostile(
        0, 0xFFFFFFFFu, "\nTarget List\nHandle   TargetID\n" + handle + " portmgr0:main\n\n");
    ToolRun r = tpcmd({kTarget, "set", "link:up", "TP:sleepms", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpcmd: target portmgr0:main: processes " +
                         std::to_string(std::min(main.pid, peer)) + " and " +
                         std::to_string(std::max(main.pid, peer)) + " subscribed its handle " +
                         handle + ", so the bus cannot address one of them alone\n");
    r = tpcmd({"--json", "list"});
    const json j = json_of(r);
    ASSERT_EQ(j["targets"].size(), 1u) << r.out;
    EXPECT_EQ(j["targets"][0]["shared"], true);
    ASSERT_EQ(j["unanswered"].size(), 1u) << r.out;
    EXPECT_EQ(j["unanswered"][0]["why"],
              "process " + std::to_string(peer) + " has no object id of its own on the bus");
}

// Without the bus's listing (--ask-all, as on a bus that has none) one
// request to every daemon finds the targets; their processes are unknown.
TEST_F(Harness, AskingEveryoneFindsTargetsWithoutTheBusListing) {
    start("second");
    ToolRun r = tpcmd({"--ask-all", "--json", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json_of(r);
    EXPECT_EQ(j["listed"], false);
    ASSERT_EQ(j["targets"].size(), 2u) << r.out;
    std::set<std::string> ids;
    for (const json &t : j["targets"]) {
        ids.insert(t["target"].get<std::string>());
        EXPECT_TRUE(t["pid"].is_null()) << r.out;
        EXPECT_EQ(t["shared"], false);
    }
    EXPECT_EQ(ids, (std::set<std::string>{kTarget, "portmgr0:second"}));
    EXPECT_EQ(json_of(tpcmd({"--json", "list"}))["listed"], true);

    r = tpcmd({"--ask-all", kTarget, "set", "port:poll", "TP:sleepms", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tpcmd({"--ask-all", kTarget, "wait", "port:poll", "trigs", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(request_of(requests({"--pid", std::to_string(main.pid)}), "port:poll"), nullptr)
        << "a fired request is gone";

    r = tpcmd({"--ask-all", "nosuch0:target", "show"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_LT(r.seconds, 5);
    r = tpcmd({"--ask-all", kTarget, "show", "--pid", std::to_string(main.pid)});
    EXPECT_EQ(r.status, 2) << r.err;
}

// Asking everyone keeps the harness's guarantees: a stopped daemon costs a
// command to another one only the short deadline, a target id claimed twice
// or a handle that two processes answer for is refused.
TEST_F(Harness, AskingEveryoneIsolatesAStoppedDaemonAndRefusesDoubleClaims) {
    const std::string handle = main_handle();
    const Daemon stopped = start("stopped");
    ASSERT_TRUE(stop_process(stopped.pid));
    ToolRun r = tpcmd({"--ask-all", kTarget, "show", "targets"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.seconds, 5) << "the stopped daemon held up a command to another one";
    kill(stopped.pid, SIGCONT);

    start_hostile(0, 0xFFFFFFFFu, "\nTarget List\nHandle   TargetID\n" + handle + " other0:x\n\n");
    r = tpcmd({"--ask-all", kTarget, "set", "link:up", "TP:sleepms", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpcmd: target portmgr0:main: more than one process answered for its handle " +
                         handle + ", so the bus cannot address one of them alone\n");

    start("main");
    r = tpcmd({"--ask-all", kTarget, "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "target portmgr0:main is claimed by 2 processes, under handles "))
        << r.err;
}

// With --json, standard output is one document whatever happens; the
// reason is also the one line on standard error.
TEST_F(Harness, JsonIsOneDocumentOnSuccessAndOnFailure) {
    const struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"list"}, 0},
        {{kTarget, "show"}, 0},
        {{kTarget, "set", "link:up", "TP:sleepms", "1", "-d", "100000000"}, 0},
        {{kTarget, "wait", "link:up", "hits", "0"}, 0},
        {{kTarget, "disable", "link:up"}, 0},
        {{kTarget, "set", "link:up", "NO:such"}, 1},
        {{kTarget, "show", "bogus"}, 2},
        {{kTarget, "show", "--nosuch-option"}, 2},
        {{"nosuch0:target", "show"}, 3},
        {{kTarget, "wait", "link:up", "trigs", "1", "--total", "-t", "1"}, 5},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[1]);
        const ToolRun r = tpcmd(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const json j = json_of(r);
        ASSERT_TRUE(j.is_object()) << r.out;
        if (c.status == 0) continue;
        EXPECT_EQ(j["exit"], c.status) << r.out;
        EXPECT_EQ("tpcmd: " + j["error"].get<std::string>() + "\n", r.err);
    }
}

}  // namespace
