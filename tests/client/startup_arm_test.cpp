// Arming start-up entries on a newly registered target: through the
// activate command (a show lists the requests as an operator's), entries of
// another target left alone, and one line naming each entry that cannot be
// armed while the others are. Reading the settings themselves is tested
// with real daemons (tests/e2e/arming_test.cpp).
#include "client_fixture.h"

#include "client/startup_arm.h"

#include <ruved/tp_cmd.h>

using namespace clienttest;
using ruved::detail::arm_entries;
using ruved::detail::parse_arm_list;

namespace {

// Each test starts with test point pt and the actions of record_table registered under kH. Entries
// are armed through arm, which checks the count and returns the lines written; the outcome is then
// read back with show_requests or by passing the test point.
class StartupArmTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        register_h(list, record_table);
    }
    void TearDown() override {
        // err_ stays null until arm has run, and fclose must not be given null.
        if (err_ != nullptr) std::fclose(err_);
        ClientTest::TearDown();
    }
    // Arms text's entries for this target; what they said on standard error.
    std::string arm(const char *text, int expect_armed) {
        if (err_ != nullptr) std::fclose(err_);
        // A fresh file for each call, so the text returned holds this call's lines alone. The
        // stream stays open until the next call or TearDown closes it.
        err_ = std::tmpfile();
        EXPECT_EQ(arm_entries(parse_arm_list(text).entries, "RUVED_ARM", false, kH, "clsu:1", err_),
                  expect_armed)
            << text;
        // Writing left the position at the end; the loop has to read from the start.
        std::rewind(err_);
        std::string said;
        // c is an int so that EOF stays distinct from every byte value.
        for (int c; (c = std::fgetc(err_)) != EOF;) said += static_cast<char>(c);
        return said;
    }
    static std::string show_requests() {
        tp_cmdblk cmd{};
        cmd.tpc_cmd = TP_CMD_SHOW;
        cmd.tpc_scmd = TP_SCMD_REQUESTS;
        cmd.tpc_hndl = kH;
        std::string reply(4096, '\0');
        tp_command(reply.data(), static_cast<uint32_t>(reply.size()), &cmd);
        // The buffer starts as 4096 zero bytes; cutting it at the first NUL leaves just the text
        // for searching and for failure messages.
        reply.resize(std::strlen(reply.c_str()));
        return reply;
    }
    static inline tp_listblk list[] = {{"pt", "*", nullptr}, {nullptr, nullptr, nullptr}};
    static constexpr char kPt[] = "pt";
    std::FILE *err_ = nullptr;
};

TEST_F(StartupArmTest, ArmedAsAnOperatorWouldArm) {
    // Two of the four entries are armed, pt and pt3. The second fails on its action; the third is
    // passed over without a line but keeps its number, so pt3 is reported as entry 4.
    const std::string said =
        arm("pt=T:record(a),delay=1,count=2; other=NO:such; "
            "pt2=T:record,target=elsewhere:x; pt3=T:rec,chance=0.5,seed=42",
            2);
    EXPECT_EQ(said,
              "ruved: RUVED_ARM entry 2 \"other=NO:such\" not armed for clsu:1: no action NO:such "
              "for clsu:1 (tpcmd clsu:1 show actions lists them)\n"
              // Armed, but a typo would wait the same way: said.
              "ruved: RUVED_ARM entry 4 \"pt3=T:rec,chance=0.5,seed=42\" waits for test point pt3, "
              "which no list of clsu:1 names: it is armed when a call site first passes it\n");
    const std::string shown = show_requests();
    EXPECT_NE(shown.find("tpid: pt  actid: T:record  target: clsu:1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("args: \"a\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("tpid: pt3  actid: TP:chance"), std::string::npos) << shown;
    // chance= turns the entry into a TP:chance request whose arguments are the probability, the
    // seed and the action as written, T:rec.
    EXPECT_NE(shown.find("args: \"0.5\" \"42\" \"T:rec\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pt2"), std::string::npos) << "another target's entry";
    std::string fired;
    // delay=1 lets the first hit pass, count=2 fires on the second and third, and without a repeat
    // the request is gone by the fourth: 0110.
    for (int i = 0; i < 4; ++i) fired += testpoint(kH, kPt, "*", nullptr) ? '1' : '0';
    EXPECT_EQ(fired, "0110");
    EXPECT_EQ(seen.args, std::vector<std::string>{"a"});
}

TEST_F(StartupArmTest, ChanceArgumentsAreCheckedBeforeArming) {
    struct Case {
        const char *text;
        const char *reason;
    } cases[] = {
        {"pt=TP:chance(0.5,1,NO:such)", "no action NO:such for TP:chance to fire"},
        {"pt=TP:chance(0.5,1,TP:chance)", "no action TP:chance for TP:chance to fire"},
        {"pt=TP:chance(x)", "TP:chance takes P SEED ACTION"},
        {"pt=TP:chance(2,1,T:record)", "the probability is not"},
        {"pt=TP:chance(1,1,T:record),chance=0.5", "TP:chance cannot be given a chance="},
    };
    for (const Case &c : cases) {
        const std::string said = arm(c.text, 0);
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        // Exactly one line per rejected entry: the reason, with no further message after it.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    // The accepted form says nothing, since pt is a listed point. Probability 1 fires on the first
    // hit, and T:record receives only what follows its name, b.
    EXPECT_EQ(arm("pt=TP:chance(1,1,T:record,b)", 1), "");
    EXPECT_EQ(testpoint(kH, kPt, "*", nullptr), 1);
    EXPECT_EQ(seen.args, std::vector<std::string>{"b"});
}

}  // namespace
