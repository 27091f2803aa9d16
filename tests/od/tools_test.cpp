// The collectors end to end, as a harness drives them, their JSON read with
// a parser: oddump asking producer daemons for their dump (done as soon as
// it is, one instance picked of two, nothing made and a JSON document when
// nobody answers or there is no bus, the library's prints kept off its
// output), timing out on a data id a rogue peer never ends, naming a bad
// block, and a file it cannot make as its own fault; trcd collecting a
// traced daemon's stream on `trcd request`, surviving the daemon dying in
// the middle of its next answer, and starting that file over when the
// restarted daemon answers again; a request that reaches no traced process
// says so. Faults: a producer dying in the middle of its dump, and the trace
// collector killed in the middle of a stream.
#include "od_support.h"
#include "programs.h"
#include "temp_dir.h"
#include "tool_json.h"

#include <sys/stat.h>

#include <fstream>

using namespace odtest;
using testsupport::read_file;
using tooltest::json;
using tooltest::one_document;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What od_target's data is: its text lines cut to size.
std::string target_text(int size) {
    std::string s;
    char line[32];
    for (int i = 0; static_cast<int>(s.size()) < size; ++i) {
        std::snprintf(line, sizeof line, "%08d line of the dump\n", i);
        s += line;
    }
    s.resize(static_cast<size_t>(size));
    return s;
}

// The stream of a report with this producer name and data id.
json stream_of(const json &report, const std::string &producer, uint32_t did) {
    for (const json &s : report["streams"])
        if (s["producer"] == producer && s["did"] == did) return s;
    ADD_FAILURE() << "no stream " << producer << " did " << did << " in " << report.dump();
    return json::object();
}

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker.start();
        out = broker.dir() + "/out";
    }
    void TearDown() override {
        for (pid_t p : procs) stop_peer(p);
        for (int fd : fds) close(fd);
        std::system(("rm -rf '" + out + "'").c_str());
    }
    // Starts od_target and waits for its "ready".
    pid_t target(const std::string &role, int size, const std::string &instance = "") {
        int fd = -1;
        std::vector<std::string> args{TARGET_PATH, role, std::to_string(size)};
        if (!instance.empty()) args.push_back(instance);
        const pid_t pid = launch(args, &fd);
        fds.push_back(fd);
        EXPECT_EQ(line_of(fd, 30), "ready");
        return pid;
    }
    // oddump with args into out, to its end.
    Ran oddump(std::vector<std::string> args) {
        args.insert(args.begin(), {ODDUMP_PATH, "--out", out});
        return run_program(args, 60);
    }
    // Starts trcd collecting into out; its output (both streams) through *fd.
    pid_t trcd(int *fd) {
        const pid_t pid = launch({TRCD_PATH, "--out", out, "--json"}, fd, fd);
        fds.push_back(*fd);
        EXPECT_EQ(line_of(*fd, 30), "trcd: collecting into " + out);
        return pid;
    }
    // A bare bus client in a child that sends msgs to every requester once
    // one has subscribed.
    pid_t rogue(std::vector<OdMsg> msgs) {
        return spawn([msgs]() mutable {
            CHILD_CHECK(join_bus("rogue") >= 0);
            for (int i = 0; i < 500; ++i) {
                isc_subinfo_t s;
                if (isc_list_subscribers(RASOD_DATA, &s, 1) == 1) break;
                usleep(10 * 1000);
            }
            for (OdMsg &m : msgs) {
                isc_msg_t rp{0, 0, 0, 0, {}, nullptr};
                isc_reqopt_t opt{10, 0, &rp};
                (void)isc_send_request(bustest::detail::g_isch, m.msg(), &opt);
            }
            for (;;) pause();
            return 0;
        });
    }
    Broker broker;
    std::string out;
    std::vector<pid_t> procs;
    std::vector<int> fds;
};

TEST_F(ToolsTest, OddumpWritesEachDataIdOfTheDumpAsSoonAsItIsOver) {
    procs.push_back(target("producer", 70000));
    const double t0 = now_s();
    const Ran r = oddump({"--json", "--timeout", "20"});
    const double took = now_s() - t0;
    ASSERT_EQ(r.status, 0) << r.err;
    // The library's requester alone looks first after four seconds.
    EXPECT_LT(took, 4.0) << "oddump waited for more than the dump";
    const json j = one_document(r.out);
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["streams"].size(), 2u);
    const json d1 = stream_of(j, "prod1:dump", 1);
    EXPECT_EQ(d1["state"], "complete");
    EXPECT_EQ(d1["compressed"], true);
    EXPECT_EQ(d1["bytes"], 70000);
    EXPECT_EQ(d1["file"], out + "/prod1_dump.m175.d1.bin");
    EXPECT_EQ(read_file(out + "/prod1_dump.m175.d1.bin"), target_text(70000));
    EXPECT_EQ(stream_of(j, "prod1:dump", 2)["bytes"], 0);
    EXPECT_EQ(read_file(out + "/prod1_dump.m175.d2.bin"), "");

    // By identity, module and level, as text; the earlier files replaced.
    const Ran text = oddump({"--producer", "prod:1:1", "--mid", "175", "--level", "9"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("prod1:dump"), std::string::npos) << text.out;
    EXPECT_EQ(read_file(out + "/prod1_dump.m175.d1.bin"), target_text(70000));
}

TEST_F(ToolsTest, OddumpSaysOneJsonDocumentWhenNothingCameAndMakesNothing) {
    procs.push_back(target("producer", 1000));
    const Ran none = oddump({"--producer", "prod:1:2", "--timeout", "1", "--json"});
    EXPECT_EQ(none.status, 1);
    const json n = one_document(none.out);
    EXPECT_EQ(n["complete"], false);
    EXPECT_EQ(n["exit"], 1);
    EXPECT_EQ(n["error"], "no producer answered");
    EXPECT_EQ(n["streams"], json::array());
    EXPECT_NE(none.err.find("oddump: no producer answered"), std::string::npos) << none.err;
    EXPECT_FALSE(exists(out)) << "a dump that got nothing makes no folder";

    const std::string nowhere = broker.dir() + "/nobus/isc.sock";
    const Ran nobus = oddump({"--json", "--socket", nowhere});
    EXPECT_EQ(nobus.status, 1);
    EXPECT_EQ(one_document(nobus.out),
              json({{"error", "cannot register on the bus at " + nowhere + " (is iscd running?)"},
                    {"exit", 1}}));
    EXPECT_FALSE(exists(out));

    const Ran usage = oddump({"--json", "--timeout", "0"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(one_document(usage.out)["error"],
              "--timeout takes a number from 1 to 3600, not '0' (see oddump --help)");
}

// With every debug print of the library switched on, standard output is
// still the one document; -v shows the prints on standard error.
TEST_F(ToolsTest, OddumpKeepsTheLibrarysPrintsOffItsOutput) {
    procs.push_back(target("producer", 1000));
    const char *dbg = std::getenv("RUVED_TP_DBG_FILE");
    ASSERT_NE(dbg, nullptr);
    std::ofstream(dbg) << "0\n";
    const Ran quiet = oddump({"--json"});
    const Ran verbose = oddump({"--json", "-v"});
    std::remove(dbg);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(one_document(quiet.out)["complete"], true);
    EXPECT_EQ(quiet.err.find("ufun:"), std::string::npos) << quiet.err;
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(one_document(verbose.out)["complete"], true);
    EXPECT_NE(verbose.err.find("ufun:rasod_register"), std::string::npos) << verbose.err;
}

// Two processes of one dump identity both answer; --instance keeps one.
TEST_F(ToolsTest, OddumpPicksOneInstanceOfAProducer) {
    procs.push_back(target("producer", 3000, "left"));
    procs.push_back(target("producer", 5000, "right"));
    const Ran both = oddump({"--producer", "prod:1:1", "--json"});
    ASSERT_EQ(both.status, 0) << both.err;
    const json b = one_document(both.out);
    EXPECT_EQ(b["streams"].size(), 4u);
    EXPECT_EQ(stream_of(b, "prod1:left", 1)["bytes"], 3000);
    EXPECT_EQ(stream_of(b, "prod1:right", 1)["bytes"], 5000);

    std::system(("rm -rf '" + out + "'").c_str());
    const Ran one = oddump({"--producer", "prod:1:1", "--instance", "right", "--json"});
    ASSERT_EQ(one.status, 0) << one.err;
    const json o = one_document(one.out);
    ASSERT_EQ(o["streams"].size(), 2u);
    for (const json &s : o["streams"]) EXPECT_EQ(s["instance"], "right");
    EXPECT_GT(o["ignored"], 0);
    EXPECT_EQ(read_file(out + "/prod1_right.m175.d1.bin"), target_text(5000));
    EXPECT_FALSE(exists(out + "/prod1_left.m175.d1.bin"));

    const Ran neither = oddump({"--instance", "middle", "--timeout", "2"});
    EXPECT_EQ(neither.status, 1);
    EXPECT_NE(neither.err.find("no producer of instance middle answered"), std::string::npos)
        << neither.err;
}

TEST_F(ToolsTest, OddumpNamesADataIdThatNeverEndsABadBlockAndAFileItCannotMake) {
    const rasod_regrec who = regrec("rogue", "1", 1, 175);
    procs.push_back(rogue({od_msg(RASOD_DATA, who, 9, RASOD_ATT_DID_BEGIN, 20)}));
    const Ran t = oddump({"--timeout", "1", "--json"});
    EXPECT_EQ(t.status, 1) << t.err;
    EXPECT_NE(t.err.find("oddump: time-out waiting for the end from rogue1:i1 mid 175 did 9"),
              std::string::npos)
        << t.err;
    const json tj = one_document(t.out);
    EXPECT_EQ(tj["complete"], false);
    EXPECT_EQ(stream_of(tj, "rogue1:i1", 9)["state"], "incomplete");

    OdMsg bad = od_msg(RASOD_DATA, who, 10, RASOD_ATT_DATA, 12, 0x33);  // not a zlib stream
    put32(bad.buf.data() + 60 + offsetof(rasod_dhdr, dseq),
          (RASOD_DSEQ_Z | RASOD_DSEQ_FIRST | RASOD_DSEQ_LAST) << 16 | 1);
    OdMsg end = od_msg(RASOD_DATA, who, 10, RASOD_ATT_DID_END, 0);
    put32(end.buf.data() + 60 + offsetof(rasod_dhdr, dseq), 2);
    stop_peer(procs.back());
    procs.back() = rogue({od_msg(RASOD_DATA, who, 10, RASOD_ATT_DID_BEGIN, 20), bad, end});
    const Ran r = oddump({"--timeout", "2", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("oddump: bad block from rogue1:i1 mid 175 did a: zlib:"),
              std::string::npos)
        << r.err;
    const json rj = one_document(r.out);
    EXPECT_EQ(stream_of(rj, "rogue1:i1", 10)["state"], "bad");
    EXPECT_EQ(rj["exit"], 1);

    // A file that cannot be made is oddump's own fault, not a bad block.
    stop_peer(procs.back());
    procs.back() = target("producer", 1000);
    ASSERT_EQ(std::system(("rm -rf '" + out + "'").c_str()), 0);
    std::ofstream(out) << "a file where the folder should be";
    const Ran o = oddump({"--timeout", "2"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err,
              "oddump: cannot keep the data of prod1:dump mid 175 did 1: cannot use the "
              "output folder " +
                  out + ": Not a directory\n");
}

// A producer's name with an escape sequence, a bell and a newline: the
// terminal sees them as \xNN, JSON keeps them exactly.
TEST_F(ToolsTest, OddumpShowsAPeersBytesSafely) {
    const rasod_regrec who = regrec("\x1b]0;x\x07", "\n1", 1, 175);
    OdMsg end = od_msg(RASOD_DATA, who, 5, RASOD_ATT_DID_END, 0);
    put32(end.buf.data() + 60 + offsetof(rasod_dhdr, dseq), 1);
    const std::vector<OdMsg> msgs = {od_msg(RASOD_DATA, who, 5, RASOD_ATT_DID_BEGIN, 20), end};
    procs.push_back(rogue(msgs));
    const Ran text = oddump({});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.out.find('\x07'), std::string::npos);
    EXPECT_EQ(text.out.rfind("\\x1b]0;x\\x07\\x0a1:i1 ", 0), 0u) << text.out;
    EXPECT_EQ(text.out.find('\n'), text.out.size() - 1) << "one line";

    stop_peer(procs.back());
    procs.back() = rogue(msgs);
    const Ran js = oddump({"--json"});
    EXPECT_EQ(js.status, 0) << js.err;
    const json j = one_document(js.out);
    ASSERT_EQ(j["streams"].size(), 1u);
    EXPECT_EQ(tooltest::bytes_of(j["streams"][0]["producer"]), "\x1b]0;x\x07\n1:i1");
    EXPECT_EQ(j["streams"][0]["file"], out + "/__0_x__1_i1.m175.d5.bin");
}

TEST_F(ToolsTest, TrcdSurvivesATracedProcessDyingMidStream) {
    int trcd_out = -1;
    procs.push_back(trcd(&trcd_out));
    pid_t traced = target("traced", 50000);

    EXPECT_EQ(run_program({TRCD_PATH, "request", "175", "4"}).status, 0);
    const json first = one_document(line_of(trcd_out, 30));
    EXPECT_EQ(first["producer"], "traced1:lib");
    EXPECT_EQ(first["did"], 0x400af);
    EXPECT_EQ(first["state"], "complete");
    EXPECT_EQ(first["bytes"], 50000);
    const std::string file = out + "/traced1_lib.m175.d400af.trc";
    EXPECT_EQ(first["file"], file);
    EXPECT_EQ(read_file(file), target_text(50000));

    // The second answer dies in the middle; the collector keeps going.
    EXPECT_EQ(run_program({TRCD_PATH, "request", "175", "4"}).status, 0);
    EXPECT_NE(wait_child(traced, 30), 0);
    traced = target("traced", 50000);
    procs.push_back(traced);
    EXPECT_EQ(run_program({TRCD_PATH, "request", "175", "4"}).status, 0);
    const json cut = one_document(line_of(trcd_out, 30));
    EXPECT_EQ(cut["state"], "cut short");
    EXPECT_EQ(cut["error"], "cut short: a new stream began");
    const json again = one_document(line_of(trcd_out, 30));
    EXPECT_EQ(again["state"], "complete");
    EXPECT_EQ(again["bytes"], 50000);
    EXPECT_EQ(read_file(file), target_text(50000)) << "the new stream started the file over";

    const Ran nobody = run_program({TRCD_PATH, "request", "0", "1", "--json"});
    EXPECT_EQ(nobody.status, 2) << "a module number of 0 is refused";
    EXPECT_EQ(one_document(nobody.out)["exit"], 2);
}

// A request with no traced process to take it fails, saying so, not that
// the bus seems to be down.
TEST_F(ToolsTest, TrcdRequestWithNobodyTracedSaysSo) {
    const Ran r = run_program({TRCD_PATH, "request", "175", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "trcd: the request did not reach the traced processes on the bus at " +
                         broker.path() + " (none, or not all of them)\n");
}

// The dump of a producer that dies in the middle of it: oddump names the
// data id that never ended and fails within its time-out; a new producer's
// dump then arrives whole.
TEST_F(ToolsTest, ProducerDyingMidDumpFailsTheDumpAndTheNextOneWorks) {
    const pid_t dying = target("dying", 30000);
    const Ran r = oddump({"--timeout", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("prod1:dump"), std::string::npos) << r.out;
    EXPECT_EQ(wait_child(dying, 30), 1000 + SIGKILL);
    procs.push_back(target("producer", 70000));
    const Ran again = oddump({"--timeout", "2"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_file(out + "/prod1_dump.m175.d1.bin"), target_text(70000));
}

// The collector stopped while a stream comes to it and then killed: the
// traced process is not held up and answers the next collector whole.
TEST_F(ToolsTest, TraceCollectorKilledMidStreamLeavesTheTracedProcessServing) {
    constexpr int kSize = 2000000;
    const pid_t traced = target("steady", kSize);
    procs.push_back(traced);
    int first_out = -1;
    const pid_t first = trcd(&first_out);
    ASSERT_TRUE(stop_process(first));
    EXPECT_EQ(run_program({TRCD_PATH, "request", "175", "4"}).status, 0);
    usleep(1000 * 1000);
    kill(first, SIGKILL);
    EXPECT_EQ(wait_child(first, 30), 1000 + SIGKILL);

    int second_out = -1;
    procs.push_back(trcd(&second_out));
    EXPECT_EQ(run_program({TRCD_PATH, "request", "175", "4"}).status, 0);
    json line;
    for (const double end = now_s() + 60; now_s() < end;) {
        const std::string text = line_of(second_out, 30);
        if (text.empty()) break;
        line = one_document(text);
        if (line["state"] == "complete") break;
    }
    EXPECT_EQ(line["state"], "complete") << line.dump();
    EXPECT_EQ(line["bytes"], kSize);
    EXPECT_EQ(kill(traced, 0), 0) << "the traced process died";
}

}  // namespace
