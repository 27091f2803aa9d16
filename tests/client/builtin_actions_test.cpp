// The built-in actions called directly as the trigger path calls them: the
// numeric-argument rule, the sleep bounds, the assertion kinds and texts,
// the debug-level change and the null action's handling of missing texts.
// The event-log selector is tested through testpoint (trigger_test.cpp).
#include "client_fixture.h"

#include "platform/serving.h"

#include <tvo/assert.h>

#include <chrono>

using namespace clienttest;
using ruved::detail::tp_builtin_actions;

namespace {

enum Row { kNull = 0, kSleep = 1, kVerify = 2, kAssert = 3, kTptrace = 4, kRaslog = 5 };

void call(Row row, std::vector<const char *> args, void *actarg = nullptr,
          const char *tpid = "tp:x", const char *actid = "act") {
    tp_builtin_actions[row].tpa_func(TP_HNDL_NONFSS | 0x101, tpid, actid, actarg,
                                     static_cast<int32_t>(args.size()),
                                     const_cast<char **>(args.data()));
}

class BuiltinTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        register_h();  // attaches the trace buffer the checks read
        tvo_host_assert_clear();
    }
};

}  // namespace

TEST_F(BuiltinTest, TableRowsInOrder) {
    const char *names[] = {"null_action", "TP:sleepms", "TP:verify", "TP:assert",
                           "TP:tptrace",  "TP:raslog",  nullptr};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        if (names[i] == nullptr) {
            EXPECT_EQ(tp_builtin_actions[i].tpa_name, nullptr);
            EXPECT_EQ(tp_builtin_actions[i].tpa_func, nullptr);
        } else {
            EXPECT_STREQ(tp_builtin_actions[i].tpa_name, names[i]);
            EXPECT_NE(tp_builtin_actions[i].tpa_func, nullptr);
        }
    }
}

TEST(NumericArg, Rule) {
    struct Case {
        std::vector<const char *> args;
        bool numeric;
        int32_t value;
    } cases[] = {
        {{"250"}, true, 250},  {{"12abc"}, true, 12},
        {{"0"}, true, 0},      {{"abc"}, false, 0},
        {{"-5"}, false, 0},    {{"+5"}, false, 0},
        {{" 5"}, false, 0},    {{}, false, 0},
        {{"7", "9"}, true, 7}, {{"99999999999"}, true, INT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        int32_t v = -1;
        EXPECT_EQ(ruved::detail::numeric_arg(static_cast<int32_t>(c.args.size()),
                                             const_cast<char **>(c.args.data()), &v),
                  c.numeric);
        if (c.numeric) {
            EXPECT_EQ(v, c.value);
        }
    }
    int32_t v = 0;
    EXPECT_FALSE(ruved::detail::numeric_arg(1, nullptr, &v)) << "argc without a vector";
}

// Only the 0 and 250 cases and one case of each default path run for real;
// the 3-second default is timed once for a missing and once for a
// non-numeric argument.
// The host's sleep records what was asked; capped at 0 it does not sleep,
// so the 3000 ms default costs nothing here. One uncapped case shows that
// the sleep really suspends the thread.
TEST_F(BuiltinTest, SleepDurations) {
    struct Case {
        std::vector<const char *> args;
        int32_t ms;  // -1: no sleep
    } cases[] = {
        {{"0"}, -1}, {{"250"}, 250}, {{}, 3000}, {{"x250"}, 3000}, {{"12abc"}, 12},
    };
    ruved::detail::set_dbg_level(5);
    tvo_host_sleep_set_cap(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const int before = tvo_host_sleep_count();
        testing::internal::CaptureStdout();
        call(kSleep, c.args);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(tvo_host_sleep_count(), before + (c.ms >= 0 ? 1 : 0));
        if (c.ms >= 0) {
            EXPECT_EQ(tvo_host_sleep_last_ms(), c.ms);
        }
        EXPECT_EQ(out.find("Invalid TP:delayms (0)\n") != std::string::npos, c.ms < 0) << out;
        EXPECT_EQ(out.find("Trigger tp_delayms: sleeping for ") != std::string::npos, c.ms >= 0);
    }
    EXPECT_TRUE(traced("Trigger tp_delayms: sleeping for 250 ms"));
    EXPECT_TRUE(traced("Trigger tp_delayms: sleeping for 3000 ms"));

    tvo_host_sleep_set_cap(-1);
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    call(kSleep, {"250"});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    testing::internal::GetCapturedStdout();
    EXPECT_GE(ms, 250);
}

// On the thread serving the bus a sleep lasts at most half a second, so that
// no command can put the channel to sleep; elsewhere it lasts as asked
// (SleepDurations).
TEST_F(BuiltinTest, SleepOnTheServingThreadIsBounded) {
    ruved::detail::set_dbg_level(5);
    for (const std::vector<const char *> &args :
         {std::vector<const char *>{"2147483647"}, std::vector<const char *>{}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        const ruved::detail::ServingScope serving;
        testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        call(kSleep, args);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        EXPECT_GE(ms, 500);
        EXPECT_LT(ms, 2500);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "Trigger tp_delayms: sleeping for 500 ms\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(traced("TP:sleepms 2147483647 ms bounded to 500 ms"));
    EXPECT_TRUE(traced("TP:sleepms 3000 ms bounded to 500 ms"));
    EXPECT_FALSE(ruved::detail::on_serving_thread());
}

TEST_F(BuiltinTest, VerifyAndAssertKindsAndTexts) {
    struct Case {
        Row row;
        std::vector<const char *> args;
        intptr_t actarg;
        const char *expr;  // null: no report
        uint32_t kind;
    } cases[] = {
        {kVerify, {"5"}, 5, "PTR2INT(actarg) != atoi(argv[0])", TVO_VERIFY_KIND},
        {kVerify, {"5"}, 4, nullptr, 0},
        {kVerify, {}, 4, "0", TVO_VERIFY_KIND},
        {kVerify, {"abc"}, 0, "0", TVO_VERIFY_KIND},
        {kVerify, {"12abc"}, 12, "PTR2INT(actarg) != atoi(argv[0])", TVO_VERIFY_KIND},
        {kAssert, {"5"}, 5, "PTR2INT(actarg) != atoi(argv[0])", TVO_ASSERT_KIND},
        {kAssert, {"5"}, 4, nullptr, 0},
        {kAssert, {}, 0, "0", TVO_ASSERT_KIND},
        {kAssert, {"-1"}, -1, "0", TVO_ASSERT_KIND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << tp_builtin_actions[c.row].tpa_name << " "
                     << (c.args.empty() ? "(none)" : c.args[0]) << " actarg " << c.actarg);
        tvo_host_assert_clear();
        call(c.row, c.args, reinterpret_cast<void *>(c.actarg));
        const auto reports = assert_reports();
        if (c.expr == nullptr) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_STREQ(reports[0].expr, c.expr);
        EXPECT_EQ(reports[0].kind_line & 0xFF000000u, c.kind);
        EXPECT_NE(reports[0].kind_line & 0x00FFFFFFu, 0u) << "line number";
        EXPECT_STREQ(reports[0].file, "builtin_actions.cpp");
    }
}

TEST_F(BuiltinTest, TptraceSetsLevelOnlyFromANumber) {
    call(kTptrace, {});
    EXPECT_EQ(tp_dbglevel, 6);
    call(kTptrace, {"abc"});
    EXPECT_EQ(tp_dbglevel, 6);
    call(kTptrace, {"1"});
    EXPECT_EQ(tp_dbglevel, 1);
    // Every later message of the process prints from now on.
    testing::internal::CaptureStdout();
    call(kNull, {});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ufun:tp_null_action"),
              std::string::npos);
    call(kTptrace, {"15"});
    EXPECT_EQ(tp_dbglevel, 15) << "no range check";
}

TEST_F(BuiltinTest, NullTextsTracedAsNull) {
    for (Row row : {kNull, kVerify, kAssert, kTptrace, kRaslog}) {
        SCOPED_TRACE(tp_builtin_actions[row].tpa_name);
        ruved::detail::set_dbg_level(0);
        testing::internal::CaptureStdout();
        call(row, {"1"}, reinterpret_cast<void *>(2), nullptr, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        size_t n = 0;
        for (size_t at = out.find("<null>"); at != std::string::npos;
             at = out.find("<null>", at + 1))
            ++n;
        EXPECT_GE(n, 2u) << out;
    }
}
