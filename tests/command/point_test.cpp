// The commands on one test point: disarm drops that point's requests and no
// other, query tells how a point and an action resolve and what the point's
// newest request did, counted from its arming and never from history.
#include "cmd_test_base.h"

#include <ruved/tp_client.h>

namespace cmdtest {
namespace {

tp_actblk h1_actions[] = {
    {"TP:verify", noop_action}, {"APP:reset", noop_action}, {nullptr, nullptr}};
tp_actblk all_actions[] = {
    {"ALL:global", noop_action}, {"TP:verify", noop_action}, {nullptr, nullptr}};
tp_listblk h1_points[] = {
    {"port:up", nullptr, "port up"}, {"fan", nullptr, nullptr}, {nullptr, nullptr, nullptr}};

// Call-site ids: the index is keyed by these addresses. Two sites of one
// point count together.
const char site_port_up[] = "port:up";
const char site_port_up2[] = "port:up";
const char site_fan[] = "fan";

class Point : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        file_registrant(kH1, "swA:0", h1_points, h1_actions);
        file_actions(TP_HNDL_ALL, all_actions);
    }
    std::string arm(const char *tpid, int32_t count = 1, uint32_t h = kH1) {
        Cmd c(TP_CMD_ACTIVATE, h);
        c.tpid(tpid).dcr(0, count, 0);
        return run(c);
    }
    std::string disarm(const char *tpid, uint32_t h = kH1) {
        return run(Cmd(TP_CMD_DISARM, h).tpid(tpid));
    }
    std::string query(const char *tpid, const char *actid = "") {
        return run(Cmd(TP_CMD_QUERY, kH1).tpid(tpid).actid(actid));
    }
    // The query's line that starts with key.
    std::string line(const std::string &reply, const std::string &key) {
        const size_t at = reply.find(key + " ");
        if (at == std::string::npos) return "";
        return reply.substr(at, reply.find('\n', at) - at);
    }
    static void pass(const char *site, int times) {
        for (int i = 0; i < times; ++i) testpoint(kH1, site, "", nullptr);
    }
};

TEST_F(Point, DisarmDropsOnlyThatPointsRequests) {
    first_hit(kH1, site_port_up, "");
    arm("port:up");  // active
    arm("fan");      // waiting
    arm("fan", 1, kH2);
    arm("nobody");  // waiting, unbound
    tp_enabled = 1;
    EXPECT_EQ(disarm("port:u"), "Test point port:up disabled\n");
    EXPECT_EQ(tp_root.tpr_active, nullptr);
    EXPECT_EQ(tp_index_lookup(kH1, site_port_up)->tpi_parms, nullptr);
    EXPECT_EQ(list_len(tp_root.tpr_wait), 3);
    EXPECT_EQ(tp_enabled, 1);

    EXPECT_EQ(disarm("fan"), "Test point fan disabled\n");
    ASSERT_EQ(list_len(tp_root.tpr_wait), 2);
    EXPECT_EQ(disarm("nobody"), "Test point nobody disabled\n");
    ASSERT_EQ(list_len(tp_root.tpr_wait), 1);
    EXPECT_EQ(tp_root.tpr_wait->ap_handle, kH2);

    EXPECT_EQ(disarm("fan"), "No request for test point fan\n");
    EXPECT_EQ(disarm("nobody"), "Unknown test point nobody\n");
    for (const char *bad : {"", "a b"}) {
        EXPECT_EQ(disarm(bad), "Request failed: parameter problem\n");
        EXPECT_EQ(list_len(tp_root.tpr_wait), 1);
    }
}

TEST_F(Point, QueryResolvesThePointAndTheAction) {
    const std::string r = query("port:u", "APP:res");
    EXPECT_EQ(line(r, "point"), "point port:up known");
    EXPECT_EQ(line(r, "action"), "action APP:res resolved APP:reset");
    EXPECT_EQ(line(r, "request"), "request none");
    EXPECT_EQ(line(r, "armed"), "armed never");
    EXPECT_EQ(line(r, "total"), "total 0 0");
    // Each visible name once, in the order the lookup meets them (newest
    // directory first).
    EXPECT_EQ(line(r, "actions"), "actions ALL:global TP:verify APP:reset");

    EXPECT_EQ(line(query("port:uq"), "point"), "point port:uq unknown");
    EXPECT_EQ(line(query("fan", "NO:such"), "action"), "action NO:such unresolved");
    EXPECT_EQ(line(query("fan", "ALL:g"), "action"), "action ALL:g resolved ALL:global");
    // What a request naming no action fires: unknown before the first pass,
    // then the call site's default, else the list's, else the null action.
    EXPECT_EQ(line(query("fan"), "action"), "action - default unknown");
    first_hit(kH1, site_fan, "");
    EXPECT_EQ(line(query("fan"), "action"), "action - default unresolved");
    first_hit(kH1, site_port_up, "APP:reset");
    EXPECT_EQ(line(query("port:up"), "action"), "action - default resolved APP:reset");
    EXPECT_EQ(query("a b"), "Request failed: parameter problem\n");
    EXPECT_EQ(query("fan", "x y"), "Request failed: parameter problem\n");
}

TEST_F(Point, QueryCountsFromTheNewestArmingOverEveryCallSite) {
    pass(site_port_up, 5);
    pass(site_port_up2, 2);
    EXPECT_EQ(line(query("port:up"), "total"), "total 7 0");
    EXPECT_EQ(arm("port:up", 2), "Test point port:up activated\n");
    std::string r = query("port:up");
    EXPECT_EQ(line(r, "request"), "request active");
    EXPECT_EQ(line(r, "armed"), "armed 0 0");

    // The request is armed on one of the two sites: each pass of both fires
    // it once.
    pass(site_port_up, 1);
    pass(site_port_up2, 1);
    r = query("port:up");
    EXPECT_EQ(line(r, "armed"), "armed 2 1");
    EXPECT_EQ(line(r, "total"), "total 9 1");
    pass(site_port_up, 1);  // the second firing completes the request
    pass(site_port_up2, 1);
    r = query("port:up");
    EXPECT_EQ(line(r, "request"), "request none");
    EXPECT_EQ(line(r, "armed"), "armed 4 2");

    // A new arming starts from 0 again, whatever the point did before.
    arm("port:up");
    EXPECT_EQ(line(query("port:up"), "armed"), "armed 0 0");
}

TEST_F(Point, ArmedBeforeItsFirstPassCountsFromThatPass) {
    EXPECT_EQ(arm("fan"), "Test point fan activated\n");
    std::string r = query("fan");
    EXPECT_EQ(line(r, "request"), "request waiting");
    EXPECT_EQ(line(r, "armed"), "armed 0 0");
    pass(site_fan, 3);
    r = query("fan");
    EXPECT_EQ(line(r, "armed"), "armed 3 1");
    EXPECT_EQ(line(r, "total"), "total 3 1");
}

TEST_F(Point, CutReplyKeepsTheClampRule) {
    EXPECT_EQ(run(Cmd(TP_CMD_QUERY, kH1).tpid("fan"), 12), "point fan k");
    EXPECT_EQ(rc, 12);
    EXPECT_EQ(run(Cmd(TP_CMD_DISARM, kH1).tpid("fan"), 8), "No requ");
    EXPECT_EQ(rc, 8);
}

}  // namespace
}  // namespace cmdtest
