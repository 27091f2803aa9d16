// The activate, enable and disable commands: parameter checks, replacement
// of earlier requests, arming versus parking, action resolution, argument
// copies, memory exhaustion, and the life of tp_enabled.
#include "cmd_test_base.h"

#include <functional>

namespace cmdtest {
namespace {

// Sends activate, enable and disable commands through tp_command and checks the reply text, the
// returned length in rc, tp_enabled and the two request lists of tp_root. A test takes a valid
// request from act(), alters it and hands it to run(). Where the request lands depends on what
// came before: once first_hit has made an index block for the point, the request goes to
// tpr_active and is tied to that block, otherwise it waits in tpr_wait. Calls to first_hit
// therefore have to precede the activation that is meant to arm.
tp_actblk h1_actions[] = {{"TP:verify", noop_action},
                          {"TP:sleepms", noop_action},
                          {"APP:reset", noop_action},
                          {nullptr, nullptr}};
// The ids overlap on purpose for the abbreviation tests: "port" fits both port:up and portal,
// while "port:" fits port:up alone. Only port:up names a default action.
tp_listblk h1_points[] = {{"port:up", "TP:verify", "port up"},
                          {"portal", nullptr, nullptr},
                          {"fan", nullptr, nullptr},
                          {nullptr, nullptr, nullptr}};

// Call-site ids: the index is keyed by these addresses.
const char site_port_up[] = "port:up";
const char site_portal[] = "portal";

class Activate : public CommandTest {
protected:
    // Files the registrant but hits no point, so a test that skips first_hit sees its requests
    // wait.
    void SetUp() override {
        CommandTest::SetUp();
        file_registrant(kH1, "swA:0", h1_points, h1_actions);
    }
    // Delay 0, count 1 and repeat 0 pass the parameter checks, so a test that spoils one field
    // knows which check refused the request.
    static Cmd act(const char *tpid, const char *actid = "") {
        Cmd c(TP_CMD_ACTIVATE, kH1);
        c.tpid(tpid).actid(actid).dcr(0, 1, 0);
        return c;
    }
    static const tp_actblk *action(const char *name) {
        return tp_action_find(kH1, name, TP_FIND_EXACT);
    }
};

// One way to break a valid request: spoil edits the block, and expr is the text of the one
// assertion that must then be reported.
struct BadParams {
    const char *name;
    std::function<void(Cmd &)> spoil;
    const char *expr;
};

TEST_F(Activate, ParameterProblemsArmNothingButEnable) {
    // These strings are compared with the reported assertion text character for character, so
    // rewording a condition in the interpreter means rewording it here.
    const char *ids = "tp_valid_id(tpid) && (strlen(tpid) < TP_SSIZE)";
    const char *acts = "(actid == NULL) || (tp_valid_id(actid) && (strlen(actid) < TP_SSIZE))";
    const char *tgts =
        "(target == NULL) || (tp_valid_id(target) && (strlen(target) < TP_TARGET_SSIZE))";
    const char *nums = "(delay >= 0) && (count > 0) && (repeat >= -1)";
    const std::vector<BadParams> cases = {
        {"count 0", [](Cmd &c) { c.dcr(0, 0, 0); }, nums},
        {"delay -1", [](Cmd &c) { c.dcr(-1, 1, 0); }, nums},
        {"repeat -2", [](Cmd &c) { c.dcr(0, 1, -2); }, nums},
        {"id of 32", [](Cmd &c) { std::memset(c.b.tpc_tpid, 'a', 32); }, ids},
        {"id char", [](Cmd &c) { c.tpid("a%b"); }, ids},
        {"id blank", [](Cmd &c) { c.tpid("a b"); }, ids},
        {"action char", [](Cmd &c) { c.actid("TP:x y"); }, acts},
        {"action of 32", [](Cmd &c) { std::memset(c.b.tpc_actid, 'v', 32); }, acts},
        {"target char", [](Cmd &c) { c.tid("sw/A"); }, tgts},
        {"target of 64", [](Cmd &c) { std::memset(c.b.tpc_tid, 't', 64); }, tgts},
        {"first check first", [](Cmd &c) { c.tpid("a b").dcr(0, 0, 0); }, ids},
    };
    for (const BadParams &bad : cases) {
        SCOPED_TRACE(bad.name);
        // Reset in each round, so that the 1 expected below can only come from this refused
        // request.
        tp_enabled = 0;
        clear_asserts();
        Cmd c = act("port:up");
        bad.spoil(c);
        EXPECT_EQ(run(c), "Request failed: parameter problem\n");
        // The result is the reply length without its NUL: 16 for "Request failed: ", 17 for
        // "parameter problem" and 1 for the newline.
        EXPECT_EQ(rc, 34);
        EXPECT_EQ(tp_enabled, 1);
        EXPECT_EQ(tp_root.tpr_wait, nullptr);
        EXPECT_EQ(tp_root.tpr_active, nullptr);
        // Comparing the whole list also proves that checking stops at the first failure: the last
        // case has a bad id and a bad count, yet only the id is reported.
        EXPECT_EQ(asserts(), std::vector<std::string>{bad.expr});
    }
}

TEST_F(Activate, BoundaryValuesAndLongestFieldsAreAccepted) {
    const std::string id31(31, 'i');
    const std::string tid63(63, 't');
    Cmd c = act(id31.c_str());
    // Each value sits on its limit: delay 0, count 1 and repeat -1 are the lowest accepted, and 31
    // and 63 characters are one below the lengths refused above.
    c.dcr(0, 1, -1).tid(tid63.c_str());
    EXPECT_EQ(run(c), "Test point " + id31 + " activated\n");
    ASSERT_NE(tp_root.tpr_wait, nullptr);
    EXPECT_EQ(tp_root.tpr_wait->ap_repeat, -1);
    EXPECT_EQ(tp_root.tpr_wait->ap_target, tid63);
}

TEST_F(Activate, ArgumentTextWithoutItsNulEndsAtOnce) {
    Cmd c = act("port:up");
    // The argument count stays 0 and the other fields are valid, so the refusal comes from the
    // unterminated text alone.
    std::memset(c.b.tpc_argvbuf, 'z', sizeof c.b.tpc_argvbuf);
    EXPECT_EQ(run(c), "Request failed: parameter problem\n");
    EXPECT_EQ(rc, 34);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
}

TEST_F(Activate, UnregisteredPointWaitsUnbound) {
    EXPECT_EQ(run(act("nobody")), "Test point nobody activated\n");
    EXPECT_EQ(rc, 28);
    const tp_actparms *p = tp_root.tpr_wait;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ap_tpdir, nullptr);
    EXPECT_STREQ(p->ap_id, "nobody");
    // With no index block to point at, the request keeps only the id as typed.
    EXPECT_EQ(p->ap_index, nullptr);
    EXPECT_EQ(tp_enabled, 1);
}

TEST_F(Activate, RegisteredPointNotYetHitWaitsBoundToItsFullId) {
    // The reply echoes the id as typed, while the stored request takes the full id of the matching
    // point.
    EXPECT_EQ(run(act("port:")), "Test point port: activated\n");
    const tp_actparms *p = tp_root.tpr_wait;
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->ap_id, "port:up");
    EXPECT_STREQ(p->ap_tpdir->tpl_id, "port:up");
    EXPECT_EQ(tp_root.tpr_active, nullptr);
}

TEST_F(Activate, HitPointIsArmedAndTakesItsDefaultAction) {
    tp_iblk *ib = first_hit(kH1, site_port_up, "TP:verify");
    Cmd c = act("port:up");
    c.dcr(2, 3, 4);
    EXPECT_EQ(run(c), "Test point port:up activated\n");
    tp_actparms *p = tp_root.tpr_active;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
    // Block and request point at each other; code that frees or moves one has to update the other.
    EXPECT_EQ(ib->tpi_parms, p);
    EXPECT_EQ(p->ap_index, ib);
    EXPECT_EQ(p->ap_action, action("TP:verify"));
    // The second three fields start as copies of the first three. Using 2, 3 and 4 makes swapped
    // fields show up.
    EXPECT_EQ(std::vector<int32_t>({p->ap_delay, p->ap_count, p->ap_repeat, p->ap_rdelay,
                                    p->ap_rcount, p->ap_rrepeat}),
              std::vector<int32_t>({2, 3, 4, 2, 3, 4}));
}

TEST_F(Activate, RequestedActionOverridesTheDefaultAndAbbreviationsResolve) {
    tp_iblk *ib = first_hit(kH1, site_port_up, "TP:verify");
    EXPECT_EQ(run(act("port:up", "APP:res")), "Test point port:up activated\n");
    EXPECT_EQ(ib->tpi_parms->ap_action, action("APP:reset"));
    // The request keeps the typed abbreviation, while ap_action already points at the full entry.
    EXPECT_STREQ(ib->tpi_parms->ap_actid, "APP:res");
}

TEST_F(Activate, UnresolvedActionWarnsAndStillArmsWithTheDefault) {
    tp_iblk *ib = first_hit(kH1, site_port_up, "TP:verify");
    EXPECT_EQ(
        run(act("port:up", "APP:nope")),
        "\nWarning: Unresolved action APP:nope req for TP port:up\nTest point port:up activated\n");
    ASSERT_NE(ib->tpi_parms, nullptr);
    EXPECT_EQ(ib->tpi_parms->ap_action, action("TP:verify"));
    // An ambiguous abbreviation resolves to nothing as well.
    EXPECT_EQ(run(act("fan", "TP:")),
              "\nWarning: Unresolved action TP: req for TP fan\nTest point fan activated\n");
    // fan has no default action to fall back on, so the request is accepted with none.
    EXPECT_EQ(tp_root.tpr_wait->ap_action, nullptr);
}

TEST_F(Activate, SecondActivationReplacesTheFirst) {
    first_hit(kH1, site_port_up, "TP:verify");
    run(act("port:up"));
    // The abbreviation "port" finds the earlier request for port:up, which is removed before the
    // new one is armed.
    EXPECT_EQ(run(act("port")),
              "Replacing previous active request for port\nTest point port activated\n");
    EXPECT_EQ(list_len(tp_root.tpr_active), 1);

    run(act("fan"));
    EXPECT_EQ(run(act("fan")),
              "Replacing previous wait request for fan\nTest point fan activated\n");
    EXPECT_EQ(list_len(tp_root.tpr_wait), 1);

    // Another handle's request for the same id is left alone.
    Cmd other = act("fan");
    other.b.tpc_hndl = kH2;
    EXPECT_EQ(run(other), "Test point fan activated\n");
    EXPECT_EQ(list_len(tp_root.tpr_wait), 2);
}

TEST_F(Activate, ArgumentsAreCountedSplitAndCopied) {
    Cmd c = act("fan");
    // The text holds three words but the block claims two. The mismatch is asserted, and the count
    // found by splitting wins and is written back to the block.
    c.args("a bb ccc", 2);
    EXPECT_EQ(run(c), "Test point fan activated\n");
    expect_asserted("newargc == cmd->tpc_argc");
    EXPECT_EQ(c.b.tpc_argc, 3);
    EXPECT_EQ(std::string(c.b.tpc_argvbuf, 8), std::string("a\0bb\0ccc", 8)) << "split in place";
    // Wiping the caller's buffer shows that the request holds its own copy of the arguments.
    std::memset(c.b.tpc_argvbuf, 0, sizeof c.b.tpc_argvbuf);
    const tp_actparms *p = tp_root.tpr_wait;
    ASSERT_EQ(p->ap_argc, 3);
    EXPECT_STREQ(p->ap_argv[0], "a");
    EXPECT_STREQ(p->ap_argv[1], "bb");
    EXPECT_STREQ(p->ap_argv[2], "ccc");
    EXPECT_EQ(p->ap_argv[3], nullptr);
}

TEST_F(Activate, SplitThatStopsEarlyKeepsTheArgumentsFound) {
    Cmd c = act("fan");
    // The second blank makes an empty word, where splitting stops: only "x" is kept and the count
    // drops from 2 to 1.
    c.args("x  y", 2);
    run(c);
    EXPECT_EQ(c.b.tpc_argc, 1);
    ASSERT_EQ(tp_root.tpr_wait->ap_argc, 1);
    EXPECT_STREQ(tp_root.tpr_wait->ap_argv[0], "x");
}

TEST_F(Activate, NoMemoryKeepsTheReplacementAndArmsNothing) {
    run(act("fan"));
    struct Case {
        const char *args;
        int32_t argc;
    };
    for (const Case &k : {Case{"", 0}, Case{"1 2", 2}}) {
        SCOPED_TRACE(k.args);
        // The failing command of the previous round leaves the list empty, so each round needs a
        // new request to be replaced.
        run(act("fan"));
        clear_asserts();
        ruved::detail::set_alloc_fail_after(0, 1);  // the first allocation of the command fails
        Cmd c = act("fan");
        c.args(k.args, k.argc);
        // The old request is removed before memory is asked for, so a failure loses it as well as
        // the new one.
        EXPECT_EQ(run(c), "Replacing previous wait request for fan\nRequest failed: no memory\n");
        expect_asserted("pblk && (myargvbuf || (argc == 0))");
        EXPECT_EQ(tp_root.tpr_wait, nullptr);
        EXPECT_EQ(registry_problem(), "");
    }
}

// A request left on the block by a replacement that took another test
// point's request (the abbreviation "port" also matches "portal") is
// retired, so that the block and its request still point at each other.
TEST_F(Activate, BlockStillArmedIsReportedAndItsRequestRetired) {
    // Both points need a block, so that both requests become active and the abbreviation has two
    // candidates.
    tp_iblk *up = first_hit(kH1, site_port_up, "");
    tp_iblk *portal = first_hit(kH1, site_portal, "");
    run(act("port:up"));
    run(act("portal"));
    ASSERT_EQ(list_len(tp_root.tpr_active), 2);
    clear_asserts();
    // The replacement removes portal's request, but the new one binds to port:up, whose block
    // still holds the first request. That one is retired too, so two active requests become one.
    EXPECT_EQ(run(act("port")),
              "Replacing previous active request for port\nTest point port activated\n");
    expect_asserted("(iblk == NULL) || (iblk->tpi_parms == NULL)");
    EXPECT_EQ(portal->tpi_parms, nullptr);
    ASSERT_EQ(list_len(tp_root.tpr_active), 1);
    EXPECT_EQ(up->tpi_parms, tp_root.tpr_active);
    EXPECT_EQ(registry_problem(), "");
}

TEST_F(Activate, CutRepliesStillCarryOutEveryStep) {
    first_hit(kH1, site_port_up, "TP:verify");
    run(act("port:up"));
    const std::string full =
        "Replacing previous active request for port:up\n"
        "\nWarning: Unresolved action APP:nope req for TP port:up\nTest point port:up activated\n";
    // The first reply line is 46 characters, so 47 bytes hold exactly that line and its NUL, and
    // 48 also let in the newline that opens the warning. The last size cuts only the final
    // character.
    for (uint32_t bsize : {1u, 2u, 47u, 48u, static_cast<uint32_t>(full.size())}) {
        SCOPED_TRACE(bsize);
        EXPECT_EQ(run(act("port:up", "APP:nope"), bsize), full.substr(0, bsize - 1));
        // A cut reply returns the buffer size and a whole one its length, so a result equal to
        // bsize means the text was cut.
        EXPECT_EQ(rc, static_cast<int32_t>(bsize));
        EXPECT_EQ(list_len(tp_root.tpr_active), 1);
    }
    EXPECT_EQ(run(act("port:up", "APP:nope"), full.size() + 1), full);
    EXPECT_EQ(rc, static_cast<int32_t>(full.size()));
}

TEST_F(Activate, EnableRepliesWhateverTheHandle) {
    for (uint32_t h : {0u, kH1, TP_HNDL_ALL}) {
        tp_enabled = 0;
        EXPECT_EQ(run(Cmd(TP_CMD_ENABLE, h)), "Enabled\n");
        EXPECT_EQ(rc, 8);
        EXPECT_EQ(tp_enabled, 1);
    }
    // The clamp rule at its edges: the reply fits in 9 bytes, is cut in 8.
    EXPECT_EQ(run(Cmd(TP_CMD_ENABLE), 9), "Enabled\n");
    EXPECT_EQ(rc, 8);
    // Seven characters and the NUL fill the 8 bytes. The result is 8 as for the whole reply, so
    // only comparison with the buffer size tells them apart.
    EXPECT_EQ(run(Cmd(TP_CMD_ENABLE), 8), "Enabled");
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(run(Cmd(TP_CMD_ENABLE), 1), "");
    EXPECT_EQ(rc, 1);
}

TEST_F(Activate, DisableClearsTheFlagOnlyWhenNoRequestIsLeft) {
    EXPECT_EQ(run(Cmd(TP_CMD_DISABLE, kH1)), "Disabled\n");
    EXPECT_EQ(rc, 9);
    EXPECT_EQ(tp_enabled, 0);

    first_hit(kH1, site_port_up, "");
    run(act("port:up"));
    run(act("fan"));
    Cmd other = act("fan");
    other.b.tpc_hndl = kH2;
    run(other);
    // Both requests of kH1 are removed, the active and the waiting one, but the flag stays set
    // because kH2 still has a request.
    EXPECT_EQ(run(Cmd(TP_CMD_DISABLE, kH1)), "TP is in waitting or active state\n");
    EXPECT_EQ(tp_enabled, 1);
    EXPECT_EQ(tp_root.tpr_active, nullptr);
    ASSERT_EQ(list_len(tp_root.tpr_wait), 1);
    EXPECT_EQ(tp_root.tpr_wait->ap_handle, kH2);

    // Gives kH1 a request again, so that the next command has to clear the requests of two
    // handles.
    run(act("fan"));
    EXPECT_EQ(run(Cmd(TP_CMD_DISABLE, TP_HNDL_ALL)), "Disabled\n");
    EXPECT_EQ(tp_enabled, 0);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
}

// Requests for points the target never registered stop at the bound, with
// a refusal that changes nothing; the one a new request replaces makes
// room, points it registered are never refused, and another target has a
// bound of its own.
TEST_F(Activate, WaitingForUnregisteredPointsIsBoundedPerTarget) {
    char id[TP_SSIZE];
    for (int i = 0; i < TP_WAIT_UNREGISTERED_MAX; ++i) {
        std::snprintf(id, sizeof id, "ghost:%d", i);
        ASSERT_EQ(run(act(id)), "Test point " + std::string(id) + " activated\n");
    }
    // Taken at the bound, to show that the refused request leaves no block behind.
    const int32_t blocks = tp_root.tpr_nblocks;
    const std::string refusal = "Request failed: " + std::to_string(TP_WAIT_UNREGISTERED_MAX) +
                                " requests already wait for test points not registered\n";
    EXPECT_EQ(run(act("ghost:new")), refusal);
    EXPECT_EQ(tp_root.tpr_nblocks, blocks) << "nothing made";
    EXPECT_EQ(list_len(tp_root.tpr_wait), TP_WAIT_UNREGISTERED_MAX) << "nothing lost";

    // The target is still at its bound here, so the replaced request must go before the waiting
    // ones are counted.
    EXPECT_EQ(run(act("ghost:7")),
              "Replacing previous wait request for ghost:7\nTest point ghost:7 activated\n");
    EXPECT_EQ(run(act("fan")), "Test point fan activated\n") << "a registered point";
    Cmd other = act("ghost:new");
    other.b.tpc_hndl = kH2;
    EXPECT_EQ(run(other), "Test point ghost:new activated\n") << "another target";
    // The two beyond the bound are kH1's request for fan and kH2's for ghost:new; replacing
    // ghost:7 left the number unchanged.
    EXPECT_EQ(list_len(tp_root.tpr_wait), TP_WAIT_UNREGISTERED_MAX + 2);
}

}  // namespace
}  // namespace cmdtest
