// The tools end to end: oddump asking a producer daemon for its dump, timing
// out on a data id a rogue peer never ends, and naming a bad block; trcd
// collecting a traced daemon's stream on `trcd request`, surviving the
// daemon dying in the middle of its next answer, and starting that file
// over when the restarted daemon answers again. Faults: a producer dying in
// the middle of its dump, and the trace collector killed in the middle of a
// stream.
#include "od_support.h"
#include "programs.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace odtest;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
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

// A program's exit status and everything it printed.
struct Ran {
    int status;
    std::string out;
};

// Runs a program to its end, standard error joined to its output.
Ran run(std::vector<std::string> args, double limit = 60) {
    int fd = -1;
    const pid_t pid = launch(std::move(args), &fd, &fd);
    Ran r{0, {}};
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(fd);
    r.status = wait_child(pid, limit);
    return r;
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
    pid_t target(const std::string &role, int size) {
        int fd = -1;
        const pid_t pid = launch({TARGET_PATH, role, std::to_string(size)}, &fd);
        fds.push_back(fd);
        EXPECT_EQ(line_of(fd, 30), "ready");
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

TEST_F(ToolsTest, OddumpWritesEachDataIdOfTheDump) {
    procs.push_back(target("producer", 70000));
    const Ran r = run({ODDUMP_PATH, "--out", out, "--json", "--timeout", "3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"complete\": true"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(
            "\"producer\": \"prod1:dump\", \"mid\": 175, \"did\": 1, \"state\": \"complete\", "
            "\"compressed\": true"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(out + "/prod1_dump.m175.d1.bin"), target_text(70000));
    struct stat st {};
    ASSERT_EQ(stat((out + "/prod1_dump.m175.d2.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    const Ran text =
        run({ODDUMP_PATH, "--out", out, "--producer", "prod:1:1", "--mid", "175", "--level", "9"});
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("prod1:dump"), std::string::npos) << text.out;
    const Ran none = run({ODDUMP_PATH, "--out", out, "--producer", "prod:1:2", "--timeout", "1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("no producer answered"), std::string::npos) << none.out;
}

TEST_F(ToolsTest, OddumpNamesADataIdThatNeverEndsAndABadBlock) {
    const rasod_regrec who = regrec("rogue", "1", 1, 175);
    procs.push_back(rogue({od_msg(RASOD_DATA, who, 9, RASOD_ATT_DID_BEGIN, 20)}));
    const Ran t = run({ODDUMP_PATH, "--out", out, "--timeout", "1"});
    EXPECT_EQ(t.status, 1) << t.out;
    EXPECT_NE(t.out.find("oddump: time-out waiting for the end from rogue1:i1 mid 175 did 9"),
              std::string::npos)
        << t.out;

    OdMsg bad = od_msg(RASOD_DATA, who, 10, RASOD_ATT_DATA, 12, 0x33);  // not a zlib stream
    put32(bad.buf.data() + 60 + offsetof(rasod_dhdr, dseq),
          (RASOD_DSEQ_Z | RASOD_DSEQ_FIRST | RASOD_DSEQ_LAST) << 16 | 1);
    OdMsg end = od_msg(RASOD_DATA, who, 10, RASOD_ATT_DID_END, 0);
    put32(end.buf.data() + 60 + offsetof(rasod_dhdr, dseq), 2);
    stop_peer(procs.back());
    procs.back() = rogue({od_msg(RASOD_DATA, who, 10, RASOD_ATT_DID_BEGIN, 20), bad, end});
    const Ran r = run({ODDUMP_PATH, "--out", out, "--timeout", "2", "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("oddump: bad block from rogue1:i1 mid 175 did a: zlib:"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"state\": \"bad\""), std::string::npos) << r.out;
}

TEST_F(ToolsTest, TrcdSurvivesATracedProcessDyingMidStream) {
    int trcd_out = -1;
    procs.push_back(launch({TRCD_PATH, "--out", out, "--json"}, &trcd_out, &trcd_out));
    fds.push_back(trcd_out);
    EXPECT_EQ(line_of(trcd_out, 30), "trcd: collecting into " + out);
    pid_t traced = target("traced", 50000);

    EXPECT_EQ(run({TRCD_PATH, "request", "175", "4"}).status, 0);
    const std::string first = line_of(trcd_out, 30);
    EXPECT_NE(first.find("\"producer\": \"traced1:lib\", \"did\": 262319, \"state\": \"complete\", "
                         "\"bytes\": 50000"),
              std::string::npos)
        << first;
    const std::string file = out + "/traced1_lib.m175.d400af.trc";
    EXPECT_EQ(read_file(file), target_text(50000));

    // The second answer dies in the middle; the collector keeps going.
    EXPECT_EQ(run({TRCD_PATH, "request", "175", "4"}).status, 0);
    EXPECT_NE(wait_child(traced, 30), 0);
    traced = target("traced", 50000);
    procs.push_back(traced);
    EXPECT_EQ(run({TRCD_PATH, "request", "175", "4"}).status, 0);
    const std::string cut = line_of(trcd_out, 30);
    EXPECT_NE(cut.find("\"state\": \"cut short\""), std::string::npos) << cut;
    const std::string again = line_of(trcd_out, 30);
    EXPECT_NE(again.find("\"state\": \"complete\", \"bytes\": 50000"), std::string::npos) << again;
    EXPECT_EQ(read_file(file), target_text(50000)) << "the new stream started the file over";

    const Ran nobody = run({TRCD_PATH, "request", "0", "1"});
    EXPECT_EQ(nobody.status, 2) << "a module number of 0 is refused";
}

// The dump of a producer that dies in the middle of it: oddump names the
// data id that never ended and fails within its time-out; a new producer's
// dump then arrives whole.
TEST_F(ToolsTest, ProducerDyingMidDumpFailsTheDumpAndTheNextOneWorks) {
    const pid_t dying = target("dying", 30000);
    const Ran r = run({ODDUMP_PATH, "--out", out, "--timeout", "2"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("prod1:dump"), std::string::npos) << r.out;
    EXPECT_EQ(wait_child(dying, 30), 1000 + SIGKILL);
    procs.push_back(target("producer", 70000));
    const Ran again = run({ODDUMP_PATH, "--out", out, "--timeout", "2"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(read_file(out + "/prod1_dump.m175.d1.bin"), target_text(70000));
}

// The collector stopped while a stream comes to it and then killed: the
// traced process is not held up and answers the next collector whole.
TEST_F(ToolsTest, TraceCollectorKilledMidStreamLeavesTheTracedProcessServing) {
    constexpr int kSize = 2000000;
    const pid_t traced = target("steady", kSize);
    procs.push_back(traced);
    int first_out = -1;
    const pid_t first = launch({TRCD_PATH, "--out", out, "--json"}, &first_out, &first_out);
    fds.push_back(first_out);
    EXPECT_EQ(line_of(first_out, 30), "trcd: collecting into " + out);
    kill(first, SIGSTOP);
    EXPECT_EQ(run({TRCD_PATH, "request", "175", "4"}).status, 0);
    usleep(1000 * 1000);
    kill(first, SIGKILL);
    EXPECT_EQ(wait_child(first, 30), 1000 + SIGKILL);

    int second_out = -1;
    procs.push_back(launch({TRCD_PATH, "--out", out, "--json"}, &second_out, &second_out));
    fds.push_back(second_out);
    EXPECT_EQ(line_of(second_out, 30), "trcd: collecting into " + out);
    EXPECT_EQ(run({TRCD_PATH, "request", "175", "4"}).status, 0);
    std::string line;
    for (const double end = now_s() + 60; now_s() < end;)
        if ((line = line_of(second_out, 30)).find("complete") != std::string::npos || line.empty())
            break;
    EXPECT_NE(line.find("\"state\": \"complete\", \"bytes\": " + std::to_string(kSize)),
              std::string::npos)
        << line;
    EXPECT_EQ(kill(traced, 0), 0) << "the traced process died";
}

}  // namespace
