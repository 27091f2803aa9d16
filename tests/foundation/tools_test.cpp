// The two foundation tools as a person runs them: tpinfo on the library it
// loaded, tracedump on the files the trace service wrote.
#include <tvo/host_control.h>
#include <tvo/trace.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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
    // A free record of this host's width: 4 + 2 words + 44 bytes.
    const size_t rec_len = 4 + 2 * sizeof(void *) + 44;
    const unsigned char rec[4 + 2 * sizeof(void *) + 44] = {0xde, 0xad};
    trace_module_store_lvl(rm, 222, 1, 6, rec);
    unsetenv("TVO_TRACE_DIR");

    const Output text = run(std::string(TRACEDUMP_PROGRAM) + " --dir " + dir);
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_EQ(text.out,
              "175 id=100 sw=2 lvl=7 hello \"dump\"\n"
              "222 id=1 lvl=0x6 len=" +
                  std::to_string(rec_len) + " dead" + std::string(2 * rec_len - 4, '0') + "\n");

    const Output json = run(std::string(TRACEDUMP_PROGRAM) + " --json --module 175 --dir " + dir);
    ASSERT_EQ(json.status, 0) << json.out;
    EXPECT_EQ(json.out,
              "[{\"module\":175,\"id\":100,\"switch\":2,\"level\":7,\"len\":14,"
              "\"text\":\"hello \\\"dump\\\"\\u000a\"}]\n");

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
