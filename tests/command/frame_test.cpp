// The frame of tp_command: argument checks, target id resolution and its
// reply, the interpreter's own test point, and dispatch by code.
#include "cmd_test_base.h"

#include "registry/hit_counts.h"

namespace cmdtest {
namespace {

class Frame : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        file_target(kH1, "swA:0");
    }
};

TEST_F(Frame, MissingBlockBufferOrSizeWritesNothing) {
    EXPECT_EQ(tp_command(nullptr, 0, nullptr), 0);
    char buf[8] = "keep";
    Cmd c(TP_CMD_ENABLE, kH1);
    EXPECT_EQ(tp_command(buf, 0, &c.b), 0);
    EXPECT_STREQ(buf, "keep");
    expect_asserted("bsize");
    EXPECT_EQ(tp_command(nullptr, 64, &c.b), 0);
    expect_asserted("sbuf");
    EXPECT_EQ(tp_enabled, 0) << "no command ran";
}

TEST_F(Frame, UnknownTargetIdRepliesAlikeForEveryCommandCode) {
    for (int32_t code : {0, 1, 2, 3, 4, 5, -1}) {
        EXPECT_EQ(run(Cmd(code).tid("nosuch").tpid("x").dcr(0, 1, 0), 64),
                  "Unknown targetid: nosuch\n")
            << code;
        EXPECT_EQ(rc, 25);
    }
    EXPECT_EQ(tp_enabled, 0);
    EXPECT_EQ(tp_root.tpr_wait, nullptr) << "the command is not executed";
}

TEST_F(Frame, UnknownTargetReplyUnderTheReserveRule) {
    const std::string id31(31, 't');
    // Limit 40 - 32 = 8: the reply does not fit, the notice takes its place.
    EXPECT_EQ(run(Cmd(TP_CMD_SHOW).tid(id31.c_str()), 40), "Not enough show buf\n");
    EXPECT_EQ(rc, 40);
    EXPECT_EQ(run(Cmd(TP_CMD_SHOW).tid("nosuch"), 32), "Not enough show buf\n");
    EXPECT_EQ(rc, 32);
    // Under the reserve not even the notice fits: the reply is empty.
    EXPECT_EQ(run(Cmd(TP_CMD_SHOW).tid("nosuch"), 31), "");
    EXPECT_EQ(rc, 31);
    // 25 characters need a limit of 26, a room of 58.
    EXPECT_EQ(run(Cmd(TP_CMD_SHOW).tid("nosuch"), 58), "Unknown targetid: nosuch\n");
    EXPECT_EQ(rc, 25);
    EXPECT_EQ(run(Cmd(TP_CMD_SHOW).tid("nosuch"), 57), "Not enough show buf\n");
    EXPECT_EQ(rc, 57);
}

TEST_F(Frame, TargetIdWithoutItsNulIsUnknownAndPrintedWithinItsField) {
    Cmd c(TP_CMD_ENABLE);
    std::memset(c.b.tpc_tid, 'a', sizeof c.b.tpc_tid);
    std::memset(c.b.tpc_tpid, 'b', sizeof c.b.tpc_tpid);  // the next field, no NUL either
    EXPECT_EQ(run(c), "Unknown targetid: " + std::string(64, 'a') + "\n");
    EXPECT_EQ(rc, 18 + 64 + 1);
}

TEST_F(Frame, KnownTargetIdResolvesIntoTheBlock) {
    Cmd c(TP_CMD_ENABLE);
    c.tid("swA:0");
    EXPECT_EQ(run(c), "Enabled\n");
    EXPECT_EQ(c.b.tpc_hndl, kH1);
}

TEST_F(Frame, GivenHandleWinsOverTheTargetId) {
    Cmd c(TP_CMD_ACTIVATE, kH2);
    c.tid("swA:0").tpid("x").dcr(0, 1, 0);
    EXPECT_EQ(run(c), "Test point x activated\n");
    EXPECT_EQ(c.b.tpc_hndl, kH2);
    ASSERT_NE(tp_root.tpr_wait, nullptr);
    EXPECT_EQ(tp_root.tpr_wait->ap_handle, kH2);
    EXPECT_STREQ(tp_root.tpr_wait->ap_target, "swA:0");
}

TEST_F(Frame, NotusedLeavesTheBufferUntouched) {
    EXPECT_EQ(run(Cmd(TP_CMD_NOTUSED, kH1), 16), std::string(16, '\x5a'));
    EXPECT_EQ(rc, 0);
}

TEST_F(Frame, UnknownCodesAreReportedWithoutReply) {
    for (int32_t code : {TP_CMD_MAX, -1, 1000}) {
        clear_asserts();
        EXPECT_EQ(run(Cmd(code, kH1), 16), std::string(16, '\x5a')) << code;
        EXPECT_EQ(rc, 0);
        expect_asserted("0");
    }
}

// The interpreter's own test point, passed with no lock held: its first hit
// makes an index block (which needs tpr_lock) on this very thread.
TEST_F(Frame, OwnTestPointIsPassedOncePerCommandAndTwiceForNotused) {
    auto own_hits = []() NO_THREAD_SAFETY_ANALYSIS {
        ruved::detail::RegistryLock lock;
        for (tp_iblk *b : tp_root.tpr_index)
            for (; b != nullptr; b = b->tpi_next)
                if (std::strcmp(b->tpi_id, "tp_command_dbg:") == 0)
                    return ruved::detail::block_hits(b);
        return -1;
    };
    tp_hndl[0] = kH1;
    run(Cmd(TP_CMD_ENABLE, kH1));  // tp_enabled was 0: not passed yet
    EXPECT_EQ(own_hits(), -1);
    run(Cmd(TP_CMD_SHOW, kH1).scmd(TP_SCMD_MAX));
    EXPECT_EQ(own_hits(), 1);
    run(Cmd(TP_CMD_NOTUSED, kH1));
    EXPECT_EQ(own_hits(), 3);
    tp_hndl[0] = 0;
}

}  // namespace
}  // namespace cmdtest
