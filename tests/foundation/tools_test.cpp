// The two foundation tools as a person or a script runs them: tpinfo on the
// library it loaded, tracedump on the files the trace service wrote (and on
// files it must not trust: damaged, cut short, a FIFO, text with escape
// sequences), their JSON read with a JSON parser.
#include "programs.h"
#include "temp_dir.h"
#include "tool_json.h"

#include <tvo/host_control.h>
#include <tvo/trace.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(TPINFO_PROGRAM) || !defined(TRACEDUMP_PROGRAM)
#error "the tool paths must be given"
#endif

namespace {

using bustest::Ran;
using bustest::run_program;
using tooltest::json;
using tooltest::one_document;

TEST(Tools, TpinfoReportsTheLoadedLibrary) {
    const Ran text = run_program({TPINFO_PROGRAM});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("ruved 1."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("ruved.so.1.0 (SONAME ruved.so.1)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("tp_malloc        function exported"), std::string::npos) << text.out;

    const Ran js = run_program({TPINFO_PROGRAM, "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const json j = one_document(js.out);
    EXPECT_EQ(j["soname"], "ruved.so.1");
    EXPECT_EQ(j["required_missing"], 0);
    const json &names = j["names"];
    const auto root = std::find_if(names.begin(), names.end(),
                                   [](const json &n) { return n["name"] == "tp_root"; });
    ASSERT_NE(root, names.end());
    EXPECT_EQ((*root)["kind"], "data");
    EXPECT_EQ((*root)["exported"], true);

    const Ran bad = run_program({TPINFO_PROGRAM, "--bogus", "--json"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(one_document(bad.out)["exit"], 2) << "a usage error is a JSON document too";
    EXPECT_NE(bad.err.find("unknown or ambiguous option --bogus"), std::string::npos) << bad.err;
}

// An allocation record: the pid, words of width bytes and the name field.
std::vector<uint8_t> alloc_record(uint32_t pid, const std::vector<uint64_t> &words, size_t width,
                                  const std::string &name) {
    std::vector<uint8_t> r;
    for (int i = 3; i >= 0; --i) r.push_back(static_cast<uint8_t>(pid >> (8 * i)));
    for (const uint64_t w : words)
        for (size_t i = width; i-- > 0;) r.push_back(static_cast<uint8_t>(w >> (8 * i)));
    std::string field = name.substr(0, 44);
    field.resize(44, '\0');
    r.insert(r.end(), field.begin(), field.end());
    return r;
}

// Appends one record with level word lvl to a trace file, as the service does.
void append_record(const std::string &path, uint32_t id, const std::vector<uint8_t> &data,
                   uint32_t lvl = 6) {
    FILE *f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const uint32_t hdr[3] = {id, lvl, static_cast<uint32_t>(data.size())};
    for (const uint32_t w : hdr)
        for (int i = 3; i >= 0; --i) fputc(static_cast<int>(w >> (8 * i) & 0xff), f);
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// A trace folder of its own under TMPDIR, removed with what is in it.
class TraceDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    void TearDown() override { tvo_host_reset_all(); }
    // A file of module m holding the magic and nothing else yet.
    std::string trace_file(int m) {
        const std::string path = dir + "/" + std::to_string(m) + ".trc";
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fputs(TVO_TRACE_FILE_MAGIC, f);
        fclose(f);
        return path;
    }
    Ran dump(std::vector<std::string> args) {
        args.insert(args.begin(), {TRACEDUMP_PROGRAM, "--dir", dir});
        return run_program(args, 20);
    }
    const testsupport::TempDir tmp{"tvo-dump"};
    const std::string dir = tmp.path();
};

TEST_F(TraceDir, TracedumpPrintsWhatWasStored) {
    setenv("TVO_TRACE_DIR", dir.c_str(), 1);
    tvo_host_reset_all();
    const uint32_t cfg[5] = {1, 64, 0, 0, 0};
    int32_t tp = -1, rm = -1;
    ASSERT_GE(trace_module_init(&tp, 175, 8192, "TP", cfg), 0);
    ASSERT_GE(trace_module_init(&rm, 222, 4096, "RM", cfg), 0);
    trace_module_store_lvl(tp, 175, 100, 0x0207, "hello \"dump\"\n");
    // A malloc record of this host's width, stored by the service.
    const std::vector<uint64_t> malloc_words = {0x10002000, 24, 0x10000abc};
    const std::vector<uint8_t> mrec = alloc_record(4660, malloc_words, sizeof(void *), "main");
    trace_module_store_lvl(rm, 222, 2, 6, mrec.data());
    unsetenv("TVO_TRACE_DIR");
    // A controller's records (32-bit words) after it: a realloc whose name
    // fills the field, and a record of no known length, shown as hex.
    const std::string name44(44, 'n');
    append_record(dir + "/222.trc", 3, alloc_record(7, {0x1000, 0x2000, 100, 0x30}, 4, name44));
    append_record(dir + "/222.trc", 1, {0xab, 0xcd});

    const Ran text = dump({});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "175 id=100 sw=2 lvl=7 hello \"dump\"\n"
              "222 id=2 lvl=0x6 malloc pid=4660 ptr=0x10002000 size=24 "
              "caller=0x10000abc name=main\n"
              "222 id=3 lvl=0x6 realloc pid=7 oldptr=0x1000 ptr=0x2000 size=100 "
              "caller=0x30 name=" +
                  name44 +
                  "\n"
                  "222 id=1 lvl=0x6 len=2 abcd\n");

    const Ran js = dump({"--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const json j = one_document(js.out);
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["errors"], json::array());
    const json want = json::parse(R"([
        {"module": 175, "id": 100, "switch": 2, "level": 7, "len": 14,
         "text": "hello \"dump\"\n"},
        {"module": 222, "id": 2, "switch": 0, "level": 6, "len": )" +
                                  std::to_string(mrec.size()) + R"(,
         "call": "malloc", "pid": 4660, "ptr": "0x10002000", "size": 24,
         "caller": "0x10000abc", "name": "main"},
        {"module": 222, "id": 3, "switch": 0, "level": 6, "len": 64, "call": "realloc",
         "pid": 7, "oldptr": "0x1000", "ptr": "0x2000", "size": 100, "caller": "0x30",
         "name": ")" + name44 + R"("},
        {"module": 222, "id": 1, "switch": 0, "level": 6, "len": 2, "hex": "abcd"}])");
    EXPECT_EQ(j["records"], want);
}

// What a damaged or hostile file gets: a line naming it (and, with --json,
// a document that says so), the other files still read, no hang and no
// escape sequence reaching the terminal.
TEST_F(TraceDir, TracedumpTrustsNoFile) {
    const std::string text = trace_file(175);
    // A text record with an escape sequence, a bell and a forged line; an
    // empty one; a byte from 0x80 up.
    append_record(text, 100, bytes("\x1b]0;owned\x07 next\nline\x9b\n"), 0x0207);
    append_record(text, 100, {});
    append_record(text, 100, bytes("caf\xc3\xa9"));
    const Ran t = dump({"--module", "175"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out,
              "175 id=100 sw=2 lvl=7 \\x1b]0;owned\\x07 next\\x0aline\\x9b\n"
              "175 id=100 sw=0 lvl=6 \n"
              "175 id=100 sw=0 lvl=6 caf\\xc3\\xa9\n");
    const Ran js = dump({"--module", "175", "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const json j = one_document(js.out);
    ASSERT_EQ(j["records"].size(), 3u);
    EXPECT_EQ(tooltest::bytes_of(j["records"][0]["text"]), "\x1b]0;owned\x07 next\nline\x9b\n")
        << "JSON keeps the exact text";
    EXPECT_EQ(j["records"][1]["text"], "");
    EXPECT_EQ(tooltest::bytes_of(j["records"][2]["text"]), "caf\xc3\xa9");

    // A length past any record, a record cut short, a file of another
    // kind, a FIFO named like a trace file: each named, the rest read.
    const std::string damaged = trace_file(9);
    append_record(damaged, 100, bytes("kept"));
    FILE *f = fopen(damaged.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fputs("\x01\x02\x03\x04\x05\x06\x07\x08\x7f\xff\xff\xff", f);
    fclose(f);
    const std::string cut = trace_file(10);
    append_record(cut, 100, bytes("whole"));
    ASSERT_EQ(truncate(cut.c_str(),
                       static_cast<off_t>(std::string(TVO_TRACE_FILE_MAGIC).size() + 12 + 5 - 2)),
              0);
    f = fopen((dir + "/11.trc").c_str(), "wb");
    fputs("not a trace", f);
    fclose(f);
    ASSERT_EQ(mkfifo((dir + "/12.trc").c_str(), 0600), 0);

    const Ran all = dump({"--json"});
    EXPECT_EQ(all.status, 1);
    const json a = one_document(all.out);
    EXPECT_EQ(a["complete"], false);
    const std::vector<std::string> errors = a["errors"];
    const std::vector<std::string> want = {
        dir + "/9.trc: damaged after record 1", dir + "/10.trc: record 0 is cut short",
        dir + "/11.trc: not a trace file", dir + "/12.trc: not a regular file"};
    EXPECT_EQ(errors, want);
    for (const std::string &e : want) EXPECT_NE(all.err.find(e), std::string::npos) << all.err;
    ASSERT_EQ(a["records"].size(), 4u) << "9's first record and module 175's three";
    EXPECT_EQ(a["records"][0]["text"], "kept");
}

TEST_F(TraceDir, TracedumpUsageAndNothingToRead) {
    const Ran none = dump({"--json"});
    EXPECT_EQ(none.status, 1);
    const json n = one_document(none.out);
    EXPECT_EQ(n["exit"], 1);
    EXPECT_EQ(n["error"], "no trace files in " + dir);

    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--module", "x"}, {"--module", "-1"}, {"--module"}, {"--json=1"}, {"word"}}) {
        std::vector<std::string> with_json = args;
        with_json.insert(with_json.begin(), "--json");
        const Ran r = dump(with_json);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(one_document(r.out)["exit"], 2) << args[0] << ": " << r.out;
        EXPECT_NE(r.err.find("(see tracedump --help)"), std::string::npos) << r.err;
    }
    const Ran help = dump({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: tracedump [--dir DIR] [--module N] [--json]\n", 0), 0u)
        << help.out;
}

}  // namespace
