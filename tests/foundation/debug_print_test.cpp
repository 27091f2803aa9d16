// The debug-print convention: which messages reach the trace buffer and
// standard output for each tp_dbglevel, with and without a trace handle,
// the level word with the switch number, the 63-character cut and the
// "ufun:%s ln:%d " prefix; and the assertion report's arguments.
#include "platform/debug.h"
#include "platform/short_format.h"
#include "stdout_capture.h"

#include <ruved.h>
#include <tvo/host_control.h>
#include <tvo/trace.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int32_t kModule = 175;

class DebugPrint : public ::testing::Test {
protected:
    void SetUp() override {
        tvo_host_reset_all();
        saved_level_ = tp_dbglevel;
        saved_hndl_ = tp_trace_hndl;
    }
    void TearDown() override {
        tp_dbglevel = saved_level_;
        tp_trace_hndl = saved_hndl_;
        tvo_host_reset_all();
    }
    // Gives the library a trace buffer, as registration does.
    void attach() {
        const uint32_t cfg[5] = {1, 64, 0, 0, 0};
        ASSERT_GE(trace_module_init(&tp_trace_hndl, kModule, 8192, "TP", cfg), 0);
    }
    int32_t saved_level_ = 0, saved_hndl_ = -1;
};

TEST(DebugPrintDefaults, LevelSixAndNoHandle) {
    EXPECT_EQ(tp_dbglevel, 6);
    EXPECT_EQ(tp_trace_hndl, -1);
}

// One message of level L under tp_dbglevel D: stored when D <= L + 1 (with
// a handle), printed when D <= L; signed, so D <= 0 lets everything through.
TEST_F(DebugPrint, StoreAndPrintByLevel) {
    struct Case {
        int32_t dbglevel, msglevel;
        bool stored, printed;
    } const cases[] = {
        {6, 7, true, true},    {6, 6, true, true},     {6, 5, true, false}, {6, 4, false, false},
        {6, 1, false, false},  {1, 1, true, true},     {0, 1, true, true},  {-5, 1, true, true},
        {11, 10, true, false}, {12, 10, false, false}, {7, 6, true, false}, {8, 6, false, false},
    };
    attach();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "dbglevel " << c.dbglevel << " message " << c.msglevel);
        tp_dbglevel = c.dbglevel;
        const int before = tvo_host_trace_count(kModule);
        FdCapture out;
        TP_DBG(c.msglevel, "msg %d\n", c.msglevel);
        const std::string printed = out.take();
        EXPECT_EQ(tvo_host_trace_count(kModule) - before, c.stored ? 1 : 0);
        EXPECT_EQ(!printed.empty(), c.printed) << printed;
    }
}

TEST_F(DebugPrint, WithoutHandleOnlyThePrintedHalf) {
    tp_trace_hndl = -1;
    tp_dbglevel = 5;
    FdCapture out;
    TP_DBG(5, "printed only\n");
    TP_DBG(4, "neither\n");
    const std::string printed = out.take();
    EXPECT_NE(printed.find("printed only\n"), std::string::npos);
    EXPECT_EQ(printed.find("neither"), std::string::npos);
    EXPECT_EQ(tvo_host_trace_count(kModule), 0);
}

TEST_F(DebugPrint, StoredRecordCarriesSwitchAndLevel) {
    attach();
    tp_dbglevel = 1;
    tvo_host_set_switch(5);
    TP_DBG(7, "to %s\n", "trace");
    tvo_host_set_switch(15);
    TP_DBG(3, "again\n");
    ASSERT_EQ(tvo_host_trace_count(kModule), 2);
    tvo_trace_rec r;
    ASSERT_EQ(tvo_host_trace_get(kModule, 0, &r), 0);
    EXPECT_EQ(r.id, 100);
    EXPECT_EQ(r.lvl, 0x0507u);
    EXPECT_STREQ(reinterpret_cast<const char *>(r.data), "to trace\n");
    EXPECT_EQ(r.len, sizeof "to trace\n");
    ASSERT_EQ(tvo_host_trace_get(kModule, 1, &r), 0);
    EXPECT_EQ(r.lvl, 0x0F03u);
}

TEST_F(DebugPrint, LongMessageIsCutTo63Characters) {
    attach();
    tp_dbglevel = 0;
    const std::string longtext(200, 'x');
    FdCapture out;
    TP_DBG(2, "%s", longtext.c_str());
    const std::string printed = out.take();
    tvo_trace_rec r;
    ASSERT_EQ(tvo_host_trace_get(kModule, 0, &r), 0);
    EXPECT_EQ(r.len, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data)), std::string(63, 'x'));
    // Standard output is not cut.
    EXPECT_NE(printed.find(longtext), std::string::npos);
}

TEST_F(DebugPrint, PrintedWithFunctionAndLinePrefix) {
    tp_dbglevel = 6;
    FdCapture out;
    const int line = __LINE__ + 1;
    TP_DBG(6, "value=%d\n", 42);
    EXPECT_EQ(out.take(), "ufun:TestBody ln:" + std::to_string(line) + " value=42\n");
}

// Standard output that cannot take the library's text (a pipe nobody reads)
// never holds up the print: the text is left out, and the next text that goes
// out is preceded by how many bytes were. The pipe's own descriptor stays
// blocking.
TEST_F(DebugPrint, FullStandardOutputDropsAndCountsInsteadOfBlocking) {
    tp_dbglevel = 6;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::fflush(nullptr);
    const int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    TP_DBG_PLAIN(6, "before\n");
    std::fflush(nullptr);
    const int filler =
        open(("/proc/self/fd/" + std::to_string(p[1])).c_str(), O_WRONLY | O_NONBLOCK);
    const std::string page(4096, '.');
    while (write(filler, page.data(), page.size()) > 0) {
    }
    close(filler);
    alarm(20);  // a print that blocks ends the test here
    TP_DBG_PLAIN(6, "lost\n");
    TP_DBG_PLAIN(6, "lost too\n");
    std::fflush(nullptr);
    alarm(0);
    const int flags = fcntl(p[0], F_GETFL);
    fcntl(p[0], F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    TP_DBG_PLAIN(6, "after\n");
    std::fflush(nullptr);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(out.rfind("before\n", 0), 0u);
    EXPECT_EQ(out.find("lost"), std::string::npos);
    const std::string end =
        "ruved: 14 bytes not printed: standard output could not take them\nafter\n";
    ASSERT_GE(out.size(), end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
}

// A disabled message formats nothing: its arguments are not evaluated.
TEST_F(DebugPrint, DisabledMessageEvaluatesNoArgument) {
    attach();
    tp_dbglevel = 9;
    int evaluated = 0;
    FdCapture out;
    TP_DBG(7, "%d\n", ++evaluated);
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(tvo_host_trace_count(kModule), 0);
}

TEST_F(DebugPrint, AssertionReportsExpressionFileKindAndLine) {
    const char *p = nullptr;
    const int line = __LINE__ + 1;
    const bool held = TP_ASSERT(p != nullptr);
    EXPECT_FALSE(held);
    EXPECT_TRUE(TP_ASSERT(line > 0));
    ASSERT_EQ(tvo_host_assert_count(), 1);
    tvo_assert_report r;
    ASSERT_EQ(tvo_host_assert_get(0, &r), 0);
    EXPECT_STREQ(r.expr, "p != nullptr");
    EXPECT_STREQ(r.file, "debug_print_test.cpp");
    EXPECT_EQ(r.kind_line, 0x80000000u | static_cast<uint32_t>(line));
    EXPECT_EQ(r.nvals, 0);
}

// A function guarded the way the library's entry points are.
constexpr int kGuardedLine = __LINE__ + 2;
int32_t guarded(const char *p) {
    TP_ASSERT_OR_RETURN(p != NULL, -1);
    TP_ASSERT_OR_RETURN(*p != '\0', -2, "p && *p");
    return 0;
}

// Each spelling reports its own kind, the text as written (a macro in the
// condition left unexpanded), the line of the check and the values given,
// and a check that holds reports nothing.
TEST_F(DebugPrint, EachReportSpellingGivesItsKindTextLineAndValues) {
    const int line = __LINE__ + 1;
    EXPECT_FALSE(TP_VERIFY(1 + 1 == 3, "sum", 4, -5));
    EXPECT_TRUE(TP_VERIFY(line > 0, "never"));
    (void)TP_VERIFY_FAILED("one", 7);
    EXPECT_EQ(guarded(nullptr), -1);
    EXPECT_EQ(guarded(""), -2);
    EXPECT_EQ(guarded("x"), 0);
    struct Want {
        const char *expr;
        uint32_t kind_line;
        std::vector<int32_t> vals;
    };
    const auto at = [](uint32_t kind, int l) { return kind | static_cast<uint32_t>(l); };
    const Want want[] = {
        {"sum", at(0x42000000u, line), {4, -5}},
        {"one", at(0x41000000u, line + 2), {7}},
        {"p != NULL", at(0x80000000u, kGuardedLine), {}},
        {"p && *p", at(0x80000000u, kGuardedLine + 1), {}},
    };
    ASSERT_EQ(tvo_host_assert_count(), static_cast<int>(std::size(want)));
    for (int i = 0; i < tvo_host_assert_count(); ++i) {
        tvo_assert_report r;
        ASSERT_EQ(tvo_host_assert_get(i, &r), 0);
        EXPECT_STREQ(r.expr, want[i].expr);
        EXPECT_STREQ(r.file, "debug_print_test.cpp");
        EXPECT_EQ(r.kind_line, want[i].kind_line) << r.expr;
        EXPECT_EQ(std::vector<int32_t>(r.vals, r.vals + r.nvals), want[i].vals) << r.expr;
    }
}

TEST_F(DebugPrint, AssertionResultComesFromTheHandler) {
    EXPECT_EQ(TP_VERIFY_FAILED("x"), 0);
    tvo_host_assert_set_result(1);
    EXPECT_EQ(TP_ASSERT_FAILED("x"), 1);
    EXPECT_EQ(ruved::detail::report_failed(ruved::detail::kVerifyKind, "v", "f.cpp", 9, -7), 1);
    tvo_assert_report r;
    ASSERT_EQ(tvo_host_assert_get(2, &r), 0);
    EXPECT_EQ(r.kind_line, 0x41000000u | 9);
    EXPECT_EQ(r.nvals, 1);
    EXPECT_EQ(r.vals[0], -7);
}

// The short formatter writes what vsnprintf writes into the 64-byte
// message buffer, for every conversion it takes (cut included), and takes
// no other.
struct Formatted {
    bool handled;
    std::string text;
};

Formatted short_formatted(const char *fmt, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    const bool handled = ruved::detail::short_format(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return {handled, handled ? std::string(buf) : ""};
}

std::string printf_formatted(const char *fmt, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

#define EXPECT_SAME_AS_PRINTF(...)                                        \
    do {                                                                  \
        const Formatted f = short_formatted(__VA_ARGS__);                 \
        EXPECT_TRUE(f.handled) << #__VA_ARGS__;                           \
        EXPECT_EQ(f.text, printf_formatted(__VA_ARGS__)) << #__VA_ARGS__; \
    } while (0)

TEST(ShortFormat, WritesWhatPrintfWrites) {
    const char *null_text = nullptr;
    EXPECT_SAME_AS_PRINTF("activated TP=%s\n", "port:poll");
    EXPECT_SAME_AS_PRINTF("trig TP=%s act=%s\n", "a:b", "TP:sleepms");
    EXPECT_SAME_AS_PRINTF("%s|%s", "", null_text);
    EXPECT_SAME_AS_PRINTF("%d %i %d %d", 0, -7, INT_MIN, INT_MAX);
    EXPECT_SAME_AS_PRINTF("%u %x %X %x", 4294967295u, 0xdeadbeefu, 0xabcu, 0u);
    EXPECT_SAME_AS_PRINTF("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234abcdul);
    EXPECT_SAME_AS_PRINTF("%p %p", static_cast<void *>(nullptr),
                          reinterpret_cast<void *>(uintptr_t{0x7f00aa}));
    EXPECT_SAME_AS_PRINTF("%c%c 100%%", 'o', 'k');
    EXPECT_SAME_AS_PRINTF("no conversion at all");
    EXPECT_SAME_AS_PRINTF("%s", std::string(100, 'x').c_str());  // cut at 63
    EXPECT_SAME_AS_PRINTF("%s and %d past the end", std::string(60, 'y').c_str(),
                          123456);  // cut inside a number
}

TEST(ShortFormat, LeavesEveryOtherFormatToPrintf) {
    for (const char *fmt : {"%5d", "%-10s", "%.*s", "%08x", "%lld", "%ls", "%f", "%zu", "trail %"})
        EXPECT_FALSE(short_formatted(fmt, 1, 2, 3).handled) << fmt;
}

}  // namespace
