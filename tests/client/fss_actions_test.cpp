// The fabric-state actions: which debug point value reaches the device and
// for which said, when FSS:failnow reboots, and the argument vector the
// reboot reason travels in.
#include "client_fixture.h"

#include <sys/reboot.h>

#include <cstring>

using namespace clienttest;

namespace {

// The tests call the actions directly with a handle, an action argument and an argument vector,
// then look at what came out: a device request, a reboot or an infra call. Fabric-state handles
// lead to the said through the registration in tp_hndl[0], which the fixture pairs with kSaid. The
// arming actions send a value even when their condition fails, whereas fss_act_failnow either
// reboots or does nothing. Requests, reboots and infra calls accumulate within a test, so the
// loops compare against running totals.
constexpr uint32_t kFss = 0x00000042;        // a fabric-state handle
constexpr uint32_t kSwitchReg = 0x00000077;  // the switch's registration handle
constexpr uint32_t kSaid = 0x00ABCDEF;

class FssTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        // The said is stored under this same handle on the next line, not under kFss. The two must
        // agree, or the said expected in the requests could not be found.
        tp_hndl[0] = kSwitchReg;
        tvo_host_fssd_set(kSwitchReg, kSaid, nullptr);
    }
};

// actarg is a plain integer carried in the pointer parameter, never an address to follow. An empty
// args gives a count of 0, and data() may then be null.
void call(tp_actfunc f, uint32_t h, intptr_t actarg, std::vector<const char *> args) {
    f(h, "tp:x", "FSS:*", reinterpret_cast<void *>(actarg), static_cast<int32_t>(args.size()),
      const_cast<char **>(args.data()));
}

// The record of infra call i split at the '\x1f' separators.
std::vector<std::string> infra_argv(int i) {
    char buf[512] = {};
    int argc = 0;
    EXPECT_EQ(tvo_host_infra_get(i, buf, sizeof buf, &argc), 0);
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = buf; *p != '\0'; ++p) {
        if (*p == '\x1f') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last argument has no separator after it, so it is added here; an empty record still
    // yields one empty string. An argument that itself held a separator would show up as a
    // mismatch with argc.
    out.push_back(cur);
    EXPECT_EQ(static_cast<size_t>(argc), out.size());
    return out;
}

}  // namespace

TEST_F(FssTest, TableRows) {
    const char *names[] = {"FSS:failbefore", "FSS:failafter", "FSS:failnow", "FSS:no_op"};
    const tp_actfunc funcs[] = {fss_act_failbefore, fss_act_failafter, fss_act_failnow,
                                fss_act_no_op};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(fss_actions[i].tpa_name, names[i]);
        EXPECT_EQ(fss_actions[i].tpa_func, funcs[i]);
    }
    // The row after the four actions is all null and ends the table, so a new action has to go
    // before it.
    EXPECT_EQ(fss_actions[4].tpa_name, nullptr);
    EXPECT_EQ(fss_actions[4].tpa_func, nullptr);
}

// With no argument the action arms; with a number it arms only if that equals actarg, so "7" arms
// at 7 and sends FSS_DBG_NONE at 8. Text that is not a number, such as "x7", arms regardless. An
// actarg of 0 is no wildcard here, unlike in fss_act_failnow.
TEST_F(FssTest, ArmedValue) {
    struct Case {
        tp_actfunc f;
        std::vector<const char *> args;
        intptr_t actarg;
        int32_t value;
    } cases[] = {
        {fss_act_failbefore, {}, 0, FSS_DBG_BEFORE},
        {fss_act_failbefore, {"7"}, 7, FSS_DBG_BEFORE},
        {fss_act_failbefore, {"7"}, 8, FSS_DBG_NONE},
        {fss_act_failbefore, {"x7"}, 8, FSS_DBG_BEFORE},
        {fss_act_failafter, {}, 0, FSS_DBG_AFTER},
        {fss_act_failafter, {"7"}, 7, FSS_DBG_AFTER},
        {fss_act_failafter, {"7"}, 0, FSS_DBG_NONE},
        {fss_act_no_op, {"7"}, 7, FSS_DBG_NONE},
    };
    int sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.args.empty() ? "(none)" : c.args[0]) << " actarg "
                                        << c.actarg << " value " << c.value);
        call(c.f, kFss, c.actarg, c.args);
        // A request is expected for FSS_DBG_NONE too, and the assertion stops the test before a
        // missing one is indexed.
        ASSERT_EQ(tvo_host_dev_count(), ++sent);
        const auto rec = dev_request(sent - 1);
        EXPECT_EQ(get_be32(&rec[TP_DEVREQ_OP]), uint32_t{TP_SET_FSSTP});
        EXPECT_EQ(get_be32(&rec[TP_DEVREQ_SAID]), kSaid) << "said of the switch's registration";
        EXPECT_EQ(get_be32(&rec[TP_DEVREQ_SELECT]), 1u);
        EXPECT_EQ(get_be32(&rec[TP_DEVREQ_VALUE]), static_cast<uint32_t>(c.value));
        EXPECT_EQ(tvo_host_dev_fsstp_value(), c.value);
    }
}

TEST_F(FssTest, NonFssHandleSendsNothing) {
    // fss_act_failnow is left out because it reboots even for such a handle, as the next test
    // shows.
    for (tp_actfunc f : {fss_act_failbefore, fss_act_failafter, fss_act_no_op})
        call(f, TP_HNDL_NONFSS | 5, 0, {});
    tp_set_fsstp(TP_HNDL_NONFSS, FSS_DBG_BEFORE);
    EXPECT_EQ(tvo_host_dev_count(), 0);
}

// An actarg of 0 or an empty argument list reboots unconditionally. Otherwise the first argument
// must equal actarg, with a 0x prefix read as hexadecimal: "0x10" and "16" both match 16, "15"
// does not. Unreadable text such as "abc" blocks the reboot, the opposite of the arming actions.
TEST_F(FssTest, FailnowWhen) {
    struct Case {
        uint32_t h;
        intptr_t actarg;
        std::vector<const char *> args;
        bool reboots;
    } cases[] = {
        {kFss, 0, {"5"}, true},   {kFss, 16, {"0x10"}, true},
        {kFss, 16, {"16"}, true}, {kFss, 16, {"15"}, false},
        {kFss, 16, {}, true},     {kFss, 16, {"abc"}, false},
        {kFss, 0, {}, true},      {TP_HNDL_NONFSS | 5, 0, {}, true},
    };
    int reboots = 0;
    for (const Case &c : cases) {
        // std::hex stays in force for the rest of the message, so an actarg of 16 is shown as 10.
        SCOPED_TRACE(testing::Message() << std::hex << c.h << " actarg " << c.actarg << " "
                                        << (c.args.empty() ? "(none)" : c.args[0]));
        testing::internal::CaptureStdout();
        call(fss_act_failnow, c.h, c.actarg, c.args);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.reboots) ++reboots;
        EXPECT_EQ(tvo_host_reboot_count(), reboots);
        EXPECT_EQ(out.find("tp_failnow:FSS:failnow\n") != std::string::npos, c.reboots) << out;
    }
    EXPECT_EQ(tvo_host_reboot_last_how(), RB_AUTOBOOT);
    EXPECT_EQ(tvo_host_dev_count(), 0) << "rebooting needs no device";
}

TEST_F(FssTest, FailnowReasonIsOneArgumentWithinTheCommandLimit) {
    const std::string forty(40, 'r');
    const char *reasons[] = {"FSS:failnow", forty.c_str(), "x; reboot -f `id` $(ls) | cat"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(reasons[i]);
        testing::internal::CaptureStdout();
        tp_failnow(reasons[i]);
        // The printed line carries the whole reason; only the argument passed on is shortened.
        EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string("tp_failnow:") +
                                                              reasons[i] + "\n"),
                  std::string::npos);
        const auto argv = infra_argv(i);
        ASSERT_EQ(argv.size(), 3u);
        EXPECT_EQ(argv[0], "/sbin/hainfo");
        EXPECT_EQ(argv[1], "RebootReason");
        const std::string line = argv[0] + " " + argv[1] + " " + argv[2];
        EXPECT_LE(line.size(), 63u);
        // "/sbin/hainfo RebootReason " takes 12 + 1 + 12 + 1 = 26 characters, leaving 37 of the 63
        // for the reason. The third reason has 29, so it arrives uncut, its spaces and shell
        // characters still inside one argument.
        EXPECT_EQ(argv[2], std::string(reasons[i]).substr(0, 63 - 26));
        EXPECT_EQ(tvo_host_reboot_count(), i + 1);
    }
    EXPECT_EQ(infra_argv(1)[2], std::string(37, 'r')) << "a 40-character reason is cut";
}
