// What the layers above install in the ones below when the library is
// loaded, seen by a process that links the shared library and calls the
// exported functions without ever registering: a target filed directly is
// announced to the device (and to the channel when asked) and withdrawn when
// deleted, and a test point command runs the interpreter, which passes its
// own test point. Public interface only.
#include <ruved/rasc.h>
#include <ruved/tp_client.h>
#include <ruved/tp_cmd.h>
#include <ruved/tp_registry.h>
#include <tvo/host_control.h>

#include "be_words.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

tp_tgtrec target(const char *cls, uint32_t handle) {
    tp_tgtrec rec{};
    std::strcpy(rec.class_, cls);
    std::strcpy(rec.unit, "0");
    std::strcpy(rec.instance, "a");
    rec.tgr_handle = handle;
    std::snprintf(rec.tgr_id, sizeof rec.tgr_id, "%s0:a", cls);
    return rec;
}

int32_t add_target(tp_tgtrec *rec, int32_t reg) {
    pthread_mutex_lock(&tp_root.tpr_lock);
    const int32_t rc = tp_target_add(rec->tgr_handle, rec, nullptr, reg);
    pthread_mutex_unlock(&tp_root.tpr_lock);
    return rc;
}

int32_t delete_target(tp_tgtrec *rec) {
    pthread_mutex_lock(&tp_root.tpr_lock);
    const int32_t rc = tp_target_delete(rec);
    pthread_mutex_unlock(&tp_root.tpr_lock);
    return rc;
}

// Runs cmd through the exported remote command, as the dispatcher does;
// returns the reply text.
std::string remote_command(const tp_cmdblk &cmd) {
    std::vector<uint8_t> payload(RASC_TPCMD_SIZE);
    tools::put_be32(&payload[RASC_TPCMD_LEN_OFF], RASC_TPCMD_SBUF_SIZE);
    std::memcpy(&payload[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
    rasc_msg msg{};
    msg.ty = 1;
    msg.sz = RASC_TPCMD_SIZE;
    msg.data = payload.data();
    void *reply = nullptr;
    EXPECT_EQ(tp_cmd(&msg, &reply), RASC_TPCMD_SIZE);
    EXPECT_EQ(reply, payload.data());
    const uint32_t len = tools::get_be32(&payload[RASC_TPCMD_LEN_OFF]);
    return {reinterpret_cast<const char *>(&payload[RASC_TPCMD_SBUF_OFF]), len};
}

class LayerHooksTest : public testing::Test {
protected:
    static void SetUpTestSuite() { tp_init(); }
};

// The device stand-in learns and forgets the mapping; only reg asks the
// channel, which, with no bus to reach, holds the registration back.
TEST_F(LayerHooksTest, TargetFiledDirectlyReachesTheDeviceAndTheChannelWhenAsked) {
    tp_tgtrec quiet = target("quiet", TP_HNDL_NONFSS | 0x41);
    ASSERT_EQ(add_target(&quiet, 0), 0);
    uint32_t h = 0;
    EXPECT_EQ(tvo_host_dev_target_handle(quiet.tgr_id, &h), 0);
    EXPECT_EQ(h, quiet.tgr_handle);
    EXPECT_EQ(isc_ready, 0) << "reg 0: the channel is not asked";

    ASSERT_EQ(delete_target(&quiet), 0);
    EXPECT_EQ(tvo_host_dev_target_handle(quiet.tgr_id, &h), -1) << "withdrawn from the device";

    tp_tgtrec loud = target("loud", TP_HNDL_NONFSS | 0x42);
    ASSERT_EQ(add_target(&loud, 1), 0);
    EXPECT_EQ(isc_ready, 1) << "reg 1: registered with the channel (held back, no bus)";
    ASSERT_EQ(delete_target(&loud), 0);
}

TEST_F(LayerHooksTest, RemoteCommandRunsTheInterpreterAndItsOwnPoint) {
    tp_cmdblk show{};
    show.tpc_cmd = TP_CMD_SHOW;
    show.tpc_scmd = TP_SCMD_TARGETS;
    std::strcpy(show.tpc_tid, "nosuch0:x");
    EXPECT_EQ(remote_command(show), "Unknown targetid: nosuch0:x\n");

    tp_cmdblk enable{};
    enable.tpc_cmd = TP_CMD_ENABLE;
    (void)remote_command(enable);
    (void)remote_command(enable);  // test points are on now: this one passes the point
    char index[4096];
    const int32_t n = tp_index_show(index, sizeof index, TP_HNDL_ALL, TP_STYPE_FULL, 1);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(index, static_cast<size_t>(n)).find("tp_command_dbg:"), std::string::npos)
        << index;
}

}  // namespace
