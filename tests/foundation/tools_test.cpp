// The two foundation tools as a person runs them: tpinfo on the library it
// loaded, tracedump on the files the trace service wrote.
#include <tvo/host_control.h>
#include <tvo/trace.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#if !defined(TPINFO_PROGRAM) || !defined(TRACEDUMP_PROGRAM)
#error "the tool paths must be given"
#endif

namespace {

struct Output {
    int status;
    std::string out;
};

Output run(const std::string &cmd) {
    Output r{-1, {}};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Tools, TpinfoReportsTheLoadedLibrary) {
    const Output text = run(TPINFO_PROGRAM);
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_NE(text.out.find("ruved 1."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("ruved.so.1.0 (SONAME ruved.so.1)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("tp_malloc        function exported"), std::string::npos) << text.out;

    const Output json = run(std::string(TPINFO_PROGRAM) + " --json");
    ASSERT_EQ(json.status, 0) << json.out;
    EXPECT_EQ(json.out.rfind("{\"version\":", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"soname\":\"ruved.so.1\""), std::string::npos);
    EXPECT_NE(json.out.find("{\"name\":\"tp_root\",\"family\":\"data\",\"kind\":\"data\""),
              std::string::npos);

    EXPECT_EQ(run(std::string(TPINFO_PROGRAM) + " --bogus").status, 2);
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

// Appends one record with level word 6 to a trace file, as the service does.
void append_record(const std::string &path, uint32_t id, const std::vector<uint8_t> &data) {
    FILE *f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    const uint32_t hdr[3] = {id, 6, static_cast<uint32_t>(data.size())};
    for (const uint32_t w : hdr)
        for (int i = 3; i >= 0; --i) fputc(static_cast<int>(w >> (8 * i) & 0xff), f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

TEST(Tools, TracedumpPrintsWhatWasStored) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tvo-dump-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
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

    const Output text = run(std::string(TRACEDUMP_PROGRAM) + " --dir " + dir);
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_EQ(text.out,
              "175 id=100 sw=2 lvl=7 hello \"dump\"\n"
              "222 id=2 lvl=0x6 malloc pid=4660 ptr=0x10002000 size=24 "
              "caller=0x10000abc name=main\n"
              "222 id=3 lvl=0x6 realloc pid=7 oldptr=0x1000 ptr=0x2000 size=100 "
              "caller=0x30 name=" +
                  name44 +
                  "\n"
                  "222 id=1 lvl=0x6 len=2 abcd\n");

    const Output json = run(std::string(TRACEDUMP_PROGRAM) + " --json --dir " + dir);
    ASSERT_EQ(json.status, 0) << json.out;
    EXPECT_EQ(json.out,
              "[{\"module\":175,\"id\":100,\"switch\":2,\"level\":7,\"len\":14,"
              "\"text\":\"hello \\\"dump\\\"\\u000a\"},\n"
              "{\"module\":222,\"id\":2,\"switch\":0,\"level\":6,\"len\":" +
                  std::to_string(mrec.size()) +
                  ",\"call\":\"malloc\",\"pid\":4660,\"ptr\":\"0x10002000\","
                  "\"size\":24,\"caller\":\"0x10000abc\",\"name\":\"main\"},\n"
                  "{\"module\":222,\"id\":3,\"switch\":0,\"level\":6,\"len\":64,"
                  "\"call\":\"realloc\",\"pid\":7,\"oldptr\":\"0x1000\","
                  "\"ptr\":\"0x2000\",\"size\":100,\"caller\":\"0x30\",\"name\":\"" +
                  name44 +
                  "\"},\n"
                  "{\"module\":222,\"id\":1,\"switch\":0,\"level\":6,\"len\":2,"
                  "\"hex\":\"abcd\"}]\n");

    // A damaged file is reported, not trusted.
    const std::string bad = dir + "/9.trc";
    FILE *f = fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(TVO_TRACE_FILE_MAGIC "\x01\x02", f);
    fclose(f);
    const Output damaged = run(std::string(TRACEDUMP_PROGRAM) + " --module 9 --dir " + dir);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.out.find("damaged"), std::string::npos) << damaged.out;
    EXPECT_EQ(run(std::string(TRACEDUMP_PROGRAM) + " --module x --dir " + dir).status, 2);

    for (const char *m : {"/175.trc", "/222.trc", "/9.trc"}) std::remove((dir + m).c_str());
    rmdir(dir.c_str());
    tvo_host_reset_all();
}

}  // namespace
