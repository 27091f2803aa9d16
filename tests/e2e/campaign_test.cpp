// A campaign's tools with real daemons (tptestd) on a real bus: tpcmd run
// arms a point around a command and disarms it however the command ends
// (success, failure, a fault that did not fire, the operator's interrupt, a
// command that cannot start) and leaves a point armed already alone; tpcmd
// points reports every point of every daemon with its counts, what was never
// passed or never fired, and what changed since a baseline. JSON is read
// with a JSON parser.
#include "e2e_support.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <map>

using namespace e2e;
using nlohmann::json;

namespace {

class Campaign : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(bus.start()); }
    void TearDown() override {
        for (auto &[name, pid] : daemons) stop(pid);
        bus.stop();
    }
    static void stop(pid_t pid) {
        kill(pid, SIGTERM);
        wait_child(pid);
    }
    // Starts tptestd --instance name and waits for its ready line.
    void start_daemon(const std::string &name) {
        int out = -1;
        daemons[name] = launch({TPTESTD_PATH, "--instance", name, "--interval-us", "500"}, &out);
        ASSERT_TRUE(has(line_of(out, 60), " ready, handle ")) << name;
        close(out);
    }
    static json parsed(const ToolRun &r) {
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not one JSON document: " << r.out << r.err;
        return j;
    }
    // The requests of a target, waiting and active.
    static size_t requests(const std::string &target) {
        const json j = parsed(tpcmd({"--json", target, "show", "requests"}));
        return j.value("waiting", json::array()).size() + j.value("active", json::array()).size();
    }

    TestBus bus{"campaign"};
    const std::string &dir = bus.dir();
    std::string baseline;
    std::map<std::string, pid_t> daemons;
};

TEST_F(Campaign, RunArmsAroundACommandAndDisarmsHoweverItEnds) {
    start_daemon("a");
    const std::string t = "tptest0:a";
    struct Case {
        std::vector<std::string> command;
        std::vector<std::string> expect;  // tpcmd's --expect words
        int status;
    } cases[] = {
        {{"sleep", "0.3"}, {"--expect", "trigs", "1"}, 0},
        {{"sh", "-c", "exit 3"}, {}, 3},
        {{"true"}, {"--expect", "trigs", "1000000"}, 6},
        {{"/nonexistent/command"}, {}, 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command[0]);
        std::vector<std::string> words{"--json", t, "run", "p1", "LD:count", "-r", "-1"};
        words.insert(words.end(), c.expect.begin(), c.expect.end());
        words.push_back("--");
        words.insert(words.end(), c.command.begin(), c.command.end());
        const ToolRun r = tpcmd(words);
        EXPECT_EQ(r.status, c.status) << r.err;
        const json j = parsed(r);
        EXPECT_EQ(j.value("status", -1), c.status == 6 ? 0 : c.status) << r.out;
        EXPECT_EQ(j.value("point", ""), "p1") << r.out;
        if (c.command[0] == "sleep") {
            EXPECT_GT(j.value("trigs", -1), 0) << r.out;
        }
        EXPECT_GE(j.value("hits", -1), j.value("trigs", -1)) << r.out;
        EXPECT_EQ(requests(t), 0u) << "still armed after the run";
    }
    // One line without --json.
    const ToolRun line = tpcmd({t, "run", "p2", "LD:count", "--", "true"});
    EXPECT_EQ(line.status, 0) << line.err;
    EXPECT_TRUE(std::regex_match(line.out, std::regex("p2: [0-9]+ hits, [0-9]+ trigs during the "
                                                      "run; the command exited 0\n")))
        << line.out;
    // A typo arms nothing and runs nothing.
    const ToolRun typo = tpcmd({t, "run", "p1", "LD:cuont", "--", "touch", dir + "/ran"});
    EXPECT_EQ(typo.status, 1) << typo.err;
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the command ran";
    // Nor does a point armed already: the run would replace that request and
    // drop it, and a wait on it would count what the run's request did.
    ASSERT_EQ(tpcmd({t, "set", "p1", "LD:count", "-d", "100000000"}).status, 0);
    const ToolRun held = tpcmd({t, "run", "p1", "LD:count", "--", "touch", dir + "/ran"});
    EXPECT_EQ(held.status, 1) << held.err;
    EXPECT_EQ(held.err,
              "tpcmd: test point p1 of tptest0:a already has an active request; run "
              "would replace it and drop it at the end (tpcmd tptest0:a disable p1 "
              "first)\n");
    EXPECT_NE(access((dir + "/ran").c_str(), F_OK), 0) << "the command ran";
    EXPECT_EQ(requests(t), 1u) << "the earlier request is gone";
}

// The operator's interrupt reaches the command, the point is disarmed and
// tpcmd exits as the command did (128 + the signal).
TEST_F(Campaign, RunInterruptedStillDisarms) {
    start_daemon("a");
    int out = -1, err = -1;
    const pid_t run = launch({TPCMD_PATH, "--json", "tptest0:a", "run", "p3", "LD:count", "-r",
                              "-1", "--", "sleep", "30"},
                             &out, &err);
    bool armed = false;
    for (const double end = now_s() + 30; !armed && now_s() < end; usleep(50 * 1000))
        armed = requests("tptest0:a") == 1;
    ASSERT_TRUE(armed) << "run never armed its point";
    const double sent = now_s();
    kill(run, SIGINT);
    EXPECT_EQ(wait_child(run), 128 + SIGINT);
    EXPECT_LT(now_s() - sent, 10);
    const json j = json::parse(all_of(out), nullptr, false);
    close(err);
    EXPECT_EQ(j.value("status", -1), 128 + SIGINT) << j.dump();
    EXPECT_EQ(j.value("signal", -1), SIGINT) << j.dump();
    EXPECT_EQ(requests("tptest0:a"), 0u);
}

// Two daemons: every point of both, who was reached and who fired, and
// the same since a baseline taken in between.
TEST_F(Campaign, PointsCoverTwoDaemonsAndABaseline) {
    start_daemon("a");
    start_daemon("b");
    ASSERT_EQ(tpcmd({"tptest0:a", "set", "p1", "LD:count"}).status, 0);
    ASSERT_EQ(tpcmd({"tptest0:a", "wait", "p1", "trigs", "1"}).status, 0);

    ToolRun r = tpcmd({"points", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json all = parsed(r);
    std::map<std::pair<std::string, std::string>, json> rows;
    for (const json &p : all.at("points")) rows[std::make_pair(p.at("target"), p.at("point"))] = p;
    const auto row = [&](const char *t, const std::string &point) -> json & {
        return rows[std::make_pair(std::string(t), point)];
    };
    for (const char *t : {"tptest0:a", "tptest0:b"})
        for (int i = 0; i < 8; ++i) {
            const json &p = row(t, "p" + std::to_string(i));
            ASSERT_FALSE(p.is_null()) << t << " p" << i << " missing: " << r.out;
            EXPECT_EQ(p.at("pid"), daemons[std::string(t).substr(8)]);
            EXPECT_GT(p.at("hits").get<int>(), 0);
        }
    EXPECT_EQ(row("tptest0:a", "p1").at("trigs"), 1);
    EXPECT_EQ(row("tptest0:b", "p1").at("trigs"), 0);
    EXPECT_EQ(rows.count(std::make_pair("tptest0:a", "tp_command_dbg:")), 0u) << "tpcmd's own";
    EXPECT_EQ(all.at("never_fired").size(), 15u) << r.out;
    EXPECT_TRUE(all.at("silent").empty());
    EXPECT_EQ(all.at("complete"), true);

    baseline = dir + "/baseline.json";
    std::ofstream(baseline) << r.out;
    ASSERT_EQ(tpcmd({"tptest0:b", "set", "p4", "LD:count", "-c", "2"}).status, 0);
    ASSERT_EQ(tpcmd({"tptest0:b", "wait", "p4", "trigs", "2"}).status, 0);
    r = tpcmd({"points", "--json", "--since", baseline});
    ASSERT_EQ(r.status, 0) << r.err;
    const json since = parsed(r);
    std::vector<std::string> fired;
    for (const json &p : since.at("points"))
        if (p.at("trigs").get<int>() > 0)
            fired.push_back(p.at("target").get<std::string>() + " " +
                            p.at("point").get<std::string>() + " " +
                            std::to_string(p.at("trigs").get<int>()));
    EXPECT_EQ(fired, std::vector<std::string>{"tptest0:b p4 2"}) << r.out;

    // A baseline whose counts are no counts is refused, not cast.
    for (const char *hits : {"-5", "1e99", "2.5", "\"7\""}) {
        std::ofstream(baseline) << R"({"points": [{"target": "tptest0:b", "pid": )" << daemons["b"]
                                << R"(, "point": "p4", "hits": )" << hits
                                << R"(, "trigs": 0}], "since": false})";
        r = tpcmd({"points", "--since", baseline});
        EXPECT_EQ(r.status, 2) << hits << ": " << r.out;
        EXPECT_TRUE(has(r.err, "tpcmd: the baseline " + baseline + " holds hits")) << r.err;
    }

    // The text form: one row per point and the summary lines.
    r = tpcmd({"points"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "tptest0:b")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n16 points of 2 targets: 16 passed, 2 fired"
                                                    "\n")))
        << r.out;

    // A stopped daemon's points are missing: the count says it is not whole.
    ASSERT_TRUE(stop_process(daemons["b"]));
    r = tpcmd({"points", "--json", "-t", "1"});
    kill(daemons["b"], SIGCONT);
    ASSERT_EQ(r.status, 0) << r.err;
    const json cut = parsed(r);
    EXPECT_EQ(cut.at("complete"), false) << r.out;
    ASSERT_EQ(cut.at("silent").size(), 1u) << r.out;
    EXPECT_EQ(cut.at("silent")[0].at("pid"), daemons["b"]);
}

// Without the bus's listing no pid tells a restarted daemon from the one in
// the baseline: its counts, below the baseline's, count from zero rather
// than as never passed. A baseline keyed one way is refused for a count
// taken the other way, where no point would match.
TEST_F(Campaign, ABaselineWithoutPidsSeesARestartAndIsNotMixed) {
    start_daemon("a");
    ASSERT_EQ(tpcmd({"tptest0:a", "wait", "p0", "hits", "200", "--total"}).status, 0);
    ToolRun r = tpcmd({"--ask-all", "points", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(parsed(r).at("listed").get<bool>());
    baseline = dir + "/baseline.json";
    std::ofstream(baseline) << r.out;

    stop(daemons["a"]);
    start_daemon("a");
    ASSERT_EQ(tpcmd({"tptest0:a", "wait", "p0", "hits", "1", "--total"}).status, 0);
    r = tpcmd({"--ask-all", "points", "--json", "--since", baseline});
    ASSERT_EQ(r.status, 0) << r.err;
    const json since = parsed(r);
    for (const json &p : since.at("points"))
        EXPECT_TRUE(p.at("point") != "p0" || p.at("hits").get<int>() > 0) << r.out;
    EXPECT_TRUE(since.at("never_passed").empty()) << r.out;

    r = tpcmd({"--json", "points", "--since", baseline});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(parsed(r).value("error", ""), "the baseline knows no pids")) << r.out;
}

}  // namespace
