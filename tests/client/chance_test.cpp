// TP:chance: reading a probability, the seeded draws (the same seed makes
// the same decisions, pinned here so that a seed from an old failing run
// still replays), draws made only on the hits a schedule lets through, and
// a request with bad arguments that never fires.
#include "client_fixture.h"

#include <ruved/tp_cmd.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace clienttest;
using ruved::detail::parse_chance;

namespace {

class ChanceTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        register_h(list, record_table);
    }
    // Arms pt through the activate command, replacing what was armed.
    static void arm_chance(int32_t d, int32_t c, int32_t r, const char *args) {
        tp_cmdblk cmd{};
        cmd.tpc_cmd = TP_CMD_ACTIVATE;
        cmd.tpc_hndl = kH;
        std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "pt");
        std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "TP:chance");
        std::snprintf(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf, "%s", args);
        cmd.tpc_argc = static_cast<int32_t>(std::count(args, args + std::strlen(args), ' ') + 1);
        cmd.tpc_delay = d;
        cmd.tpc_count = c;
        cmd.tpc_repeat = r;
        char reply[256];
        tp_command(reply, sizeof reply, &cmd);
        EXPECT_NE(std::strstr(reply, "Test point pt activated"), nullptr) << reply;
    }
    // One character per hit: '1' when the wrapped action fired.
    static std::string hit(int n) {
        std::string got;
        for (int i = 0; i < n; ++i) got += testpoint(kH, kPt, "*", nullptr) ? '1' : '0';
        return got;
    }
    static inline tp_listblk list[] = {{"pt", "*", nullptr}, {nullptr, nullptr, nullptr}};
    static constexpr char kPt[] = "pt";
};

TEST(ChanceParse, Probabilities) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t ppb;
    } cases[] = {
        {"0", true, 0},
        {"1", true, 1000000000},
        {"0.25", true, 250000000},
        {".5", true, 500000000},
        {"1.", true, 1000000000},
        {"1.000", true, 1000000000},
        {"0.000000001", true, 1},
        {"", false, 0},
        {".", false, 0},
        {"1.5", false, 0},
        {"2", false, 0},
        {"01", false, 0},
        {"-0.1", false, 0},
        {"0,5", false, 0},
        {" 0.5", false, 0},
        {"1e-3", false, 0},
        {"0.1234567891", false, 0},
    };
    for (const Case &c : cases) {
        uint32_t ppb = 7;
        EXPECT_EQ(parse_chance(c.text, &ppb), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ppb, c.ppb) << c.text;
        }
    }
}

TEST_F(ChanceTest, FixedSeedReplaysTheSameDecisions) {
    // Draw k fires when output k of splitmix64(seed) mod 10^9 is below P.
    const std::string seed42 = "0111100001111010100111000011010011101001";
    const int fired = static_cast<int>(std::count(seed42.begin(), seed42.end(), '1'));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        seen = Seen{};
        arm_chance(0, 1, -1, "0.5 42 T:record x");
        const int32_t trigs_before = round == 0 ? 0 : trigs(kPt, kH);
        EXPECT_EQ(hit(40), seed42);
        EXPECT_EQ(seen.calls, fired) << "the wrapped action, with its own arguments";
        EXPECT_EQ(seen.args, std::vector<std::string>{"x"});
        EXPECT_EQ(trigs(kPt, kH) - trigs_before, fired) << "a lost draw is no trigger";
    }
    arm_chance(0, 1, -1, "0.5 43 T:record");
    EXPECT_EQ(hit(40), "0011101111111110001011011001010111100100");
    const auto evs = events();
    ASSERT_FALSE(evs.empty());
    EXPECT_NE(std::string(evs.back().text).find("act=T:record"), std::string::npos)
        << "the event names the action that ran";
}

// Draws are made on the hits the schedule lets through, and the request
// ends with its schedule whether or not its last draw fired.
TEST_F(ChanceTest, DrawsOnlyWhereTheScheduleLetsThrough) {
    struct Case {
        const char *args;
        const char *fires;
    } cases[] = {
        {"0.5 42 T:record", "00011000"},  // seed 42's draws 0..2 are 0,1,1 (above)
        {"0 42 T:record", "00000000"},
        {"1 42 T:record", "00111000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        arm_chance(2, 3, 0, c.args);
        EXPECT_EQ(hit(8), c.fires);
        EXPECT_EQ(tp_root.tpr_active, nullptr) << "removed after its three let-through hits";
    }
}

TEST_F(ChanceTest, BadArgumentsNeverFire) {
    struct Case {
        const char *args;
        const char *said;
    } cases[] = {
        {"0.5 42", "pt: TP:chance takes P SEED ACTION"},
        {"half 42 T:record", "pt: the probability is not"},
        {"0.5 -1 T:record", "pt: the seed is not"},
        {"1 42 NO:such", "TP:chance pt: no action NO:such"},
        {"1 42 TP:chance 1", "TP:chance pt: no action TP:chance"},
    };
    ruved::detail::set_dbg_level(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        seen = Seen{};
        testing::internal::CaptureStdout();
        arm_chance(0, 1, 2, c.args);
        EXPECT_EQ(hit(4), "0000");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(seen.calls, 0);
        EXPECT_TRUE(traced(c.said));
    }
}

}  // namespace
