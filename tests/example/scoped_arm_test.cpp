// How a daemon author tests a fault path of their own code: arm the
// daemon's test point for one scope with ruved::ScopedArm, run the code,
// and check what the injected fault did and the point's counts. The code
// under test here is a small retrying sender with a test point on its send.
#include <ruved.h>
#include <ruved/tp_scope.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// ---- The daemon's code -------------------------------------------------

const char kTarget[] = "sender0:test";
const char TP_SEND[] = "send:frame";

tp_listblk points[] = {{TP_SEND, nullptr, "before a frame goes out"}, {nullptr, nullptr, nullptr}};

// The daemon's own action: make the send it is called from fail.
void act_fail_send(uint32_t, const char *, const char *, void *actarg, int32_t, char **) {
    *static_cast<bool *>(actarg) = true;
}
tp_actblk actions[] = {{"SND:fail", act_fail_send}, {nullptr, nullptr}};

// Sends a frame, trying up to three times; the number of tries it took, or
// 0 when every try failed.
int send_with_retry() {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool failed = false;
        testpoint(TP_HNDL_NONFSS | 0x7, TP_SEND, "*", &failed);
        if (!failed) return attempt;
    }
    return 0;
}

// ---- Its tests ----------------------------------------------------------

class SenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static tp_tgtrec target{"sender", "0", 0, "test", TP_HNDL_NONFSS | 0x7, 0, ""};
        static tp_regdesc reg{TP_HNDL_NONFSS | 0x7, points, actions, &target};
        tp_init();
        ASSERT_EQ(tp_register(&reg), 0);
    }
};

TEST_F(SenderTest, RetriesAfterOneFailedSend) {
    ruved::ScopedArm arm(kTarget, TP_SEND, "SND:fail");
    ASSERT_TRUE(arm.armed()) << arm.reply();
    const ruved::TpCounts before = ruved::tp_counts(kTarget, TP_SEND);
    EXPECT_EQ(send_with_retry(), 2);
    const ruved::TpCounts after = ruved::tp_counts(kTarget, TP_SEND);
    EXPECT_EQ(after.hits - before.hits, 2);
    EXPECT_EQ(after.trigs - before.trigs, 1);
}

TEST_F(SenderTest, GivesUpWhenEverySendFails) {
    ruved::ScopedArm arm(kTarget, TP_SEND, "SND:fail", {.count = 3});
    ASSERT_TRUE(arm.armed()) << arm.reply();
    EXPECT_EQ(send_with_retry(), 0);
}

TEST_F(SenderTest, FaultLastsOnlyForItsScope) {
    {
        ruved::ScopedArm arm(kTarget, TP_SEND, "SND:fail");
        ASSERT_TRUE(arm.armed()) << arm.reply();
    }
    EXPECT_EQ(send_with_retry(), 1);
}

TEST_F(SenderTest, DelayLetsHitsPass) {
    ruved::ScopedArm arm(kTarget, TP_SEND, "SND:fail", {.delay = 1, .count = 1, .repeat = -1});
    ASSERT_TRUE(arm.armed()) << arm.reply();
    EXPECT_EQ(send_with_retry(), 1);  // hit 1 passes, hit 2 would fail
    EXPECT_EQ(send_with_retry(), 2);  // hit 2 fails, hit 3 passes (a new round)
}

TEST_F(SenderTest, UnknownTargetIsNotArmed) {
    ruved::ScopedArm arm("nosuch0:target", TP_SEND, "SND:fail");
    EXPECT_FALSE(arm.armed());
    EXPECT_EQ(arm.reply(), "Unknown targetid: nosuch0:target\n");
    EXPECT_EQ(ruved::tp_counts("nosuch0:target", TP_SEND).hits, 0);
}

}  // namespace
