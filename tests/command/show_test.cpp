// The show command: its sections per sub-command, handle filtering, the
// golden reply of "all" for a small registry, and every buffer size up to
// the whole reply.
#include "cmd_test_base.h"

namespace cmdtest {
namespace {

tp_listblk a_points[] = {
    {"port:up", "TP:verify", "port up"}, {"fan", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
tp_listblk b_points[] = {{"link", "TP:sleepms", "link"}, {nullptr, nullptr, nullptr}};
tp_actblk a_actions[] = {
    {"APP:reset", noop_action}, {"TP:verify", noop_action}, {nullptr, nullptr}};
tp_actblk b_actions[] = {{"TP:sleepms", noop_action}, {nullptr, nullptr}};
tp_actblk all_actions[] = {{"TP:global", noop_action}, {nullptr, nullptr}};

// Call-site ids at known index buckets: (address >> 3) & 63 is 0 and 2.
struct alignas(512) Sites {
    char port_up[16] = "port:up";
    char ghost[16] = "ghost";
} sites;

const char kListHeader[] =
    "Target          Test Point ID             Default Action  Description\n";

class Show : public CommandTest {
protected:
    static constexpr uint32_t kH3 = TP_HNDL_NONFSS | 3;  // no target directory

    // Two handles with targets, test points and actions; a hit registered
    // point armed with two arguments, a point that nobody registered filed by
    // its first hit, and a waiting request with an argument.
    void build() {
        file_registrant(kH1, "swA:0", a_points, a_actions);
        file_registrant(kH2, "swB:1", b_points, b_actions);
        tp_iblk *up = first_hit(kH1, sites.port_up, "TP:verify");
        tp_iblk *ghost = first_hit(kH1, sites.ghost, "TP:verify");
        ASSERT_EQ(tp_root.tpr_index[0], up);
        ASSERT_EQ(tp_root.tpr_index[2], ghost);
        up->tpi_hits = 3;
        up->tpi_trigs = 1;
        ASSERT_EQ(
            activate(Cmd(TP_CMD_ACTIVATE).tid("swA:0").tpid("port").args("1 2", 2).dcr(0, 1, 0)),
            "Test point port activated\n");
        ASSERT_EQ(activate(Cmd(TP_CMD_ACTIVATE)
                               .tid("swB:1")
                               .tpid("link")
                               .actid("TP:sleepms")
                               .args("50", 1)
                               .dcr(2, 3, -1)),
                  "Test point link activated\n");
    }
    // Activation enables test points, and the interpreter then passes its own
    // test point at every command, which would file it and count its hits:
    // keep it out so that every show of this registry reads the same.
    std::string activate(Cmd &c) {
        const std::string reply = run(c);
        tp_enabled = 0;
        return reply;
    }
    std::string show(int32_t scmd, uint32_t hndl = TP_HNDL_ALL, uint32_t bsize = 8192) {
        return run(Cmd(TP_CMD_SHOW, hndl).scmd(scmd), bsize);
    }
    static std::string memory_line() {
        return "\nTest points memory blocks, bytes: " + std::to_string(tp_root.tpr_nblocks) + ", " +
               std::to_string(tp_root.tpr_nbytes) + "\n";
    }
};

TEST_F(Show, AllOfASmallRegistry) {
    build();
    const std::string up_request =
        "tpid: port:up  actid: <null>  target: swA:0  handle: 0x10000001\n"
        "     current d,c,r: 0,1,0  request d,c,r: 0,1,0\n"
        "     argc: 2  args: \"1\" \"2\"\n";
    const std::string expected =
        "\nTarget List\nHandle   TargetID\n"
        "0x10000002 swB:1\n"
        "0x10000001 swA:0\n"
        "\n"
        "\nRun-time Index - Target all\n"
        "Hit/Trig   " +
        std::string(kListHeader) +
        "3/1        swA:0           port:up                   TP:verify      \n"
        "     " +
        up_request +
        "0/0        swA:0           ghost                     TP:verify      \n"
        "\nWaiting Activation Requests\n"
        "tpid: link  actid: TP:sleepms  target: swB:1  handle: 0x10000002\n"
        "     current d,c,r: 2,3,-1  request d,c,r: 2,3,-1\n"
        "     argc: 1  args: \"50\"\n"
        "\n"
        "\nActive Activation Requests\n" +
        up_request + "\nTest Point List\n" + kListHeader +
        "swB:1           link                      TP:sleepms     \n"
        "swA:0           port:up                   TP:verify      \n"
        "swA:0           fan                       <null>         \n"
        "swA:0           ghost                     TP:verify      \n"
        "\nAction List\n"
        "Target          Action ID      \n"
        "swB:1           TP:sleepms     \n"
        "swA:0           APP:reset      \n"
        "swA:0           TP:verify      \n" +
        memory_line() + "\n";
    EXPECT_EQ(show(TP_SCMD_ALL), expected);
    EXPECT_EQ(rc, static_cast<int32_t>(expected.size()));
}

// Every size from 1 to past the whole reply: the reply is either whole with
// its length, or ends early (a cut piece, or the notice) with result bsize,
// and nothing is ever written past the buffer.
TEST_F(Show, EveryBufferSizeGivesTheWholeReplyOrBsize) {
    build();
    const std::string full = show(TP_SCMD_ALL);
    const std::string notice = "Not enough show buf\n";
    for (uint32_t bsize = 1; bsize <= full.size() + 2; ++bsize) {
        const std::string got = show(TP_SCMD_ALL, TP_HNDL_ALL, bsize);
        if (bsize > full.size()) {
            ASSERT_EQ(got, full) << bsize;
            ASSERT_EQ(rc, static_cast<int32_t>(full.size()));
            continue;
        }
        ASSERT_EQ(rc, static_cast<int32_t>(bsize)) << bsize;
        ASSERT_LT(got.size(), bsize) << "the reply ends at a NUL within the buffer";
        std::string body = got;
        if (body.size() >= notice.size() &&
            body.compare(body.size() - notice.size(), notice.size(), notice) == 0)
            body.resize(body.size() - notice.size());
        ASSERT_EQ(full.compare(0, body.size(), body), 0) << "bsize " << bsize << ":\n" << got;
    }
}

TEST_F(Show, SmallBufferForAllHoldsOnlyTheNotice) {
    build();
    // The targets header (31 bytes) needs a limit of 32, a room of 64.
    EXPECT_EQ(show(TP_SCMD_ALL, TP_HNDL_ALL, 63), "Not enough show buf\n");
    EXPECT_EQ(rc, 63);
    EXPECT_EQ(show(TP_SCMD_ALL, TP_HNDL_ALL, 20), "");
    EXPECT_EQ(rc, 20);
}

TEST_F(Show, SubCommandsWithoutSectionsPrintTheLineEnd) {
    for (int32_t scmd : {6, TP_SCMD_MAX, 9, -1}) {
        EXPECT_EQ(show(scmd), "\n") << scmd;
        EXPECT_EQ(rc, 1);
    }
}

TEST_F(Show, NotusedPrintsTheMemoryLine) {
    build();
    EXPECT_EQ(show(TP_SCMD_NOTUSED), memory_line() + "\n");
}

TEST_F(Show, PointsOfAnEmptyRegistry) {
    EXPECT_EQ(show(TP_SCMD_POINTS), "\nTest Point List\n" + std::string(kListHeader) + "\n");
}

TEST_F(Show, PointsAndActionsOfOneHandle) {
    build();
    file_actions(TP_HNDL_ALL, all_actions);
    EXPECT_EQ(show(TP_SCMD_POINTS, kH2),
              "\nTest Point List\n" + std::string(kListHeader) +
                  "swB:1           link                      TP:sleepms     \n\n");
    EXPECT_EQ(
        show(TP_SCMD_ACTIONS, kH2),
        "\nAction List\nTarget          Action ID      \nswB:1           TP:sleepms     \n\n");
    // Actions filed for every handle show only under TP_HNDL_ALL.
    const std::string all = show(TP_SCMD_ACTIONS, TP_HNDL_ALL);
    EXPECT_NE(all.find("<unknown>       TP:global      \n"), std::string::npos) << all;
}

TEST_F(Show, RequestsWithOneWaitingRequest) {
    file_target(kH2, "swB:1");
    ASSERT_EQ(run(Cmd(TP_CMD_ACTIVATE, kH2).tpid("link").dcr(0, 1, 0)),
              "Test point link activated\n");
    EXPECT_EQ(show(TP_SCMD_REQUESTS),
              "\nWaiting Activation Requests\n"
              "tpid: link  actid: <null>  target: <null>  handle: 0x10000002\n"
              "     current d,c,r: 0,1,0  request d,c,r: 0,1,0\n"
              "     argc: 0  args:\n"
              "\n"
              "\nActive Activation Requests\n"
              "\n");
}

TEST_F(Show, IndexAndTargetsOfOneHandle) {
    build();
    first_hit(kH3, sites.ghost, "");
    EXPECT_EQ(show(TP_SCMD_INDEX, kH3),
              "\nRun-time Index - Target <unknown>\nHit/Trig   " + std::string(kListHeader) +
                  "0/0        <unknown>       ghost                     " + std::string(15, ' ') +
                  "\n\n");
    EXPECT_EQ(show(TP_SCMD_TARGETS, kH3),
              "\nTarget List\nHandle   TargetID\n0x10000002 swB:1\n0x10000001 swA:0\n\n\n");
}

TEST_F(Show, PatternChangesNothing) {
    build();
    for (int32_t scmd = -1; scmd <= 9; ++scmd) {
        Cmd plain(TP_CMD_SHOW, TP_HNDL_ALL);
        plain.scmd(scmd);
        Cmd patterned = plain;
        std::memset(patterned.b.tpc_tpid, 'q', sizeof patterned.b.tpc_tpid);  // not even a NUL
        EXPECT_EQ(run(patterned), run(plain)) << scmd;
    }
}

}  // namespace
}  // namespace cmdtest
