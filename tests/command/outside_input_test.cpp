// Commands as a peer can send them: every check that a received command
// block (or the length it came with) can fail is reported with the verify
// kind, so a daemon whose assertion handler stops the process on the assert
// kind (the host's TVO_ASSERT_ABORT=1) survives each of them.
#include "cmd_test_base.h"

#include <tvo/assert.h>

#include <cstdlib>

namespace cmdtest {
namespace {

// Drives one table of malformed commands through the command interpreter twice. The first test
// compares the reported expressions and their kind row by row; the second replays the rows in a
// child process with the aborting handler switched on. In both, a row's preparing commands run
// first, then the bad one with its buffer size, and the request lists are freed before the next
// row.
tp_actblk h1_actions[] = {{"TP:verify", noop_action}, {nullptr, nullptr}};
tp_listblk h1_points[] = {
    {"port:up", nullptr, nullptr}, {"portal", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
const char site_port_up[] = "port:up";
const char site_portal[] = "portal";

// One bad command: the commands that set the scene, the one under test, the
// buffer size it arrives with, and the expressions it must report.
struct BadCommand {
    const char *name;
    std::vector<Cmd> before;
    Cmd cmd;
    uint32_t bsize;
    // Compared as a whole and in order; an empty list means the command must report nothing.
    std::vector<std::string> exprs;
};

// Delay 0, count 1 and repeat 0 pass the number check, so a row built on this can spoil a single
// thing.
Cmd act(const char *tpid) {
    Cmd c(TP_CMD_ACTIVATE, TP_HNDL_NONFSS | 1);
    c.tpid(tpid).dcr(0, 1, 0);
    return c;
}

std::vector<BadCommand> bad_commands() {
    // These are the texts of the checks themselves, matched character for character, so rewording
    // a check means changing its string here too.
    const char *ids = "tp_valid_id(tpid) && (strlen(tpid) < TP_SSIZE)";
    const char *acts = "(actid == NULL) || (tp_valid_id(actid) && (strlen(actid) < TP_SSIZE))";
    const char *tgts =
        "(target == NULL) || (tp_valid_id(target) && (strlen(target) < TP_TARGET_SSIZE))";
    const char *nums = "(delay >= 0) && (count > 0) && (repeat >= -1)";
    Cmd unterminated_args = act("port:up");
    // Filling the whole field leaves no NUL anywhere in it.
    std::memset(unterminated_args.b.tpc_argvbuf, 'z', sizeof unterminated_args.b.tpc_argvbuf);
    Cmd unterminated_id = act("port:up");
    std::memset(unterminated_id.b.tpc_tpid, 'a', sizeof unterminated_id.b.tpc_tpid);
    Cmd unterminated_tid(TP_CMD_SHOW);
    std::memset(unterminated_tid.b.tpc_tid, 't', sizeof unterminated_tid.b.tpc_tid);
    // In the abbreviation row "port" begins both port:up and portal, which the two commands before
    // it have armed. In the argument count row "1 2" splits into 2 words against a stated 5.
    return {
        {"reply length 0", {}, act("port:up"), 0, {"bsize"}},
        {"code past the table", {}, Cmd(TP_CMD_MAX, TP_HNDL_NONFSS | 1), 64, {"0"}},
        {"negative code", {}, Cmd(-1, TP_HNDL_NONFSS | 1), 64, {"0"}},
        {"count 0", {}, act("port:up").dcr(0, 0, 0), 256, {nums}},
        {"repeat -2", {}, act("port:up").dcr(0, 1, -2), 256, {nums}},
        {"id char", {}, act("a%b"), 256, {ids}},
        {"id without NUL", {}, unterminated_id, 256, {ids}},
        {"action char", {}, act("port:up").actid("TP:x y"), 256, {acts}},
        {"target char", {}, act("port:up").tid("sw/A"), 256, {tgts}},
        {"arguments without NUL",
         {},
         unterminated_args,
         256,
         {"strnlen(cmd->tpc_argvbuf, 64) < 64"}},
        {"argument count", {}, act("port:up").args("1 2", 5), 256, {"newargc == cmd->tpc_argc"}},
        {"abbreviation over two armed points",
         {act("port:up"), act("portal")},
         act("port"),
         256,
         {"(iblk == NULL) || (iblk->tpi_parms == NULL)"}},
        {"target id without NUL", {}, unterminated_tid, 256, {}},
        {"show of an unknown section", {}, Cmd(TP_CMD_SHOW, TP_HNDL_NONFSS | 1).scmd(99), 256, {}},
    };
}

class OutsideInput : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        file_registrant(kH1, "swA:0", h1_points, h1_actions);
        // A request for a point that has not been passed yet only waits, so both sites are passed
        // here to let the abbreviation row arm them.
        first_hit(kH1, site_port_up, "");
        first_hit(kH1, site_portal, "");
    }
    void run_all() {
        for (BadCommand &bad : bad_commands()) {
            for (Cmd &c : bad.before) run(c);
            run(bad.cmd, bad.bsize);
            tp_actparms_freelists(TP_HNDL_ALL);
        }
    }
};

TEST_F(OutsideInput, EveryCheckIsReportedWithTheVerifyKind) {
    for (BadCommand &bad : bad_commands()) {
        SCOPED_TRACE(bad.name);
        for (Cmd &c : bad.before) run(c);
        clear_asserts();
        run(bad.cmd, bad.bsize);
        EXPECT_EQ(asserts(), bad.exprs);
        for (int i = 0, n = tvo_host_assert_count(); i < n; ++i) {
            tvo_assert_report r{};
            ASSERT_EQ(tvo_host_assert_get(i, &r), 0);
            // The top byte of kind_line holds the kind, the lower 24 bits the line number.
            EXPECT_EQ(r.kind_line & 0xFF000000u, TVO_VERIFY_KIND) << r.expr;
            EXPECT_NE(r.kind_line & 0x00FFFFFFu, 0u) << "line of " << r.expr;
        }
        tp_actparms_freelists(TP_HNDL_ALL);
    }
}

TEST_F(OutsideInput, DaemonWithTheAbortingHandlerSurvivesEveryBadCommand) {
    // The block runs in a child process, so the environment change and the exit stay out of this
    // one. An abort would end the child by a signal and fail the test, and exit code 1 catches a
    // run in which nothing was reported.
    EXPECT_EXIT(
        {
            setenv("TVO_ASSERT_ABORT", "1", 1);
            run_all();
            std::exit(tvo_host_assert_count() > 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cmdtest
