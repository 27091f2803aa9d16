// How a daemon author tests a fault path of their own code: arm the
// daemon's test point for one scope with ruved::ScopedArm, run the code,
// and check what the injected fault did and the point's counts. The code
// under test here is a small retrying sender with a test point on its send.
#include <ruved.h>
#include <ruved/tp_scope.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// ---- The daemon's code -------------------------------------------------

const char kTarget[] = "sender0:test";
const char TP_SEND[] = "send:frame";
const char TP_RECV[] = "recv:frame";

tp_listblk points[] = {{TP_SEND, nullptr, "before a frame goes out"},
                       {TP_RECV, nullptr, "after a frame came in"},
                       {nullptr, nullptr, nullptr}};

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
    EXPECT_EQ(send_with_retry(), 1);  // history that the scope's counts leave out
    const ruved::TpCounts before = ruved::tp_counts(kTarget, TP_SEND);
    ruved::ScopedArm arm(kTarget, TP_SEND, "SND:fail");
    ASSERT_TRUE(arm.armed()) << arm.reply();
    EXPECT_EQ(send_with_retry(), 2);
    EXPECT_EQ(arm.counts().hits, 2);
    EXPECT_EQ(arm.counts().trigs, 1);
    EXPECT_EQ(ruved::tp_counts(kTarget, TP_SEND).hits, before.hits + 2);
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

TEST_F(SenderTest, ScopesOfOnePointNestWithOtherPoints) {
    ruved::ScopedArm outer(kTarget, TP_SEND, "SND:fail", {.count = 3});
    ASSERT_TRUE(outer.armed()) << outer.reply();
    {
        ruved::ScopedArm inner(kTarget, TP_RECV, "SND:fail");
        ASSERT_TRUE(inner.armed()) << inner.reply();
        ruved::ScopedArm again(kTarget, TP_SEND, "TP:verify");
        EXPECT_FALSE(again.armed());
        EXPECT_EQ(again.reply(),
                  "test point send:frame of sender0:test is armed by an "
                  "enclosing ScopedArm\n");
    }
    // The inner scopes released nothing of the outer one.
    EXPECT_EQ(send_with_retry(), 0);
}

TEST_F(SenderTest, TyposAreRefusedWithTheReason) {
    ruved::ScopedArm action(kTarget, TP_SEND, "SND:fial");
    EXPECT_FALSE(action.armed());
    EXPECT_EQ(action.reply().rfind("action SND:fial resolves to no action of sender0:test (it "
                                   "has: ",
                                   0),
              0u)
        << action.reply();
    EXPECT_NE(action.reply().find(" SND:fail"), std::string::npos) << action.reply();

    ruved::ScopedArm point(kTarget, "send:fram3", "SND:fail");
    EXPECT_FALSE(point.armed());
    EXPECT_EQ(point.reply(),
              "no list of sender0:test names test point send:fram3 and no call "
              "site has passed it (ArmParams::pending arms it anyway)\n");
    EXPECT_EQ(send_with_retry(), 1);  // nothing was armed

    // The point has no default action: a request naming none would fire the
    // null action, counting triggers with nothing injected.
    ruved::ScopedArm bare(kTarget, TP_SEND);
    EXPECT_FALSE(bare.armed());
    EXPECT_EQ(bare.reply(),
              "test point send:frame of sender0:test has no default action, so a request "
              "naming none would inject nothing\n");

    // Arguments that a command block cannot hold whole are not cut.
    ruved::ScopedArm wordy(kTarget, TP_SEND, "SND:fail",
                           {.args = "0123456789 0123456789 0123456789 0123456789 0123456789 "
                                    "0123456789"});
    EXPECT_FALSE(wordy.armed());
    EXPECT_EQ(wordy.reply(),
              "the action arguments (with a chance's draw) are longer than 63 characters\n");

    ruved::ScopedArm pending(kTarget, "send:later", "SND:fail", {.pending = true});
    EXPECT_TRUE(pending.armed()) << pending.reply();
}

// A fault that hits some sends only, the same ones for the same seed: a
// failing run replays exactly.
TEST_F(SenderTest, FailsByChanceTheSameWayForOneSeed) {
    std::string failed[2];
    for (std::string &sends : failed) {
        ruved::ScopedArm arm(kTarget, TP_SEND, "SND:fail",
                             {.repeat = -1, .chance = 0.5, .seed = 42});
        ASSERT_TRUE(arm.armed()) << arm.reply();
        for (int i = 0; i < 40; ++i) {
            bool fail = false;
            testpoint(TP_HNDL_NONFSS | 0x7, TP_SEND, "*", &fail);
            sends += fail ? '1' : '0';
        }
        EXPECT_EQ(arm.counts().trigs, std::count(sends.begin(), sends.end(), '1'));
    }
    EXPECT_EQ(failed[0], "0111100001111010100111000011010011101001");
    EXPECT_EQ(failed[1], failed[0]);

    ruved::ScopedArm wrong(kTarget, TP_SEND, "SND:fail", {.chance = 1.5});
    EXPECT_FALSE(wrong.armed());
    EXPECT_EQ(wrong.reply(), "ArmParams::chance lies outside 0 to 1\n");
}

TEST_F(SenderTest, UnknownTargetIsNotArmed) {
    ruved::ScopedArm arm("nosuch0:target", TP_SEND, "SND:fail");
    EXPECT_FALSE(arm.armed());
    EXPECT_EQ(arm.reply(), "Unknown targetid: nosuch0:target\n");
    EXPECT_EQ(ruved::tp_counts("nosuch0:target", TP_SEND).hits, 0);
}

}  // namespace
