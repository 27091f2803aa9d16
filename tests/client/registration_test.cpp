// Registration and deregistration: what is filed under which handle, how
// the handle is obtained, the debug-level file, repeated registrations, the
// memory-exhaustion paths and what deregistration removes and keeps.
#include "client_fixture.h"

#include <cerrno>
#include <cstring>
#include <thread>

using namespace clienttest;

namespace {

class RegTest : public ClientTest {
protected:
    // Action directories filed under h, newest first.
    static std::vector<const tp_actblk *> actdirs(uint32_t h) {
        std::vector<const tp_actblk *> out;
        for (tp_tpdir *d = tp_root.tpr_actdirs; d != nullptr; d = d->tpd_next)
            if (d->tpd_handle == h) out.push_back(d->tpd_actlist);
        return out;
    }
    static int tp_entries(uint32_t h) {
        int n = 0;
        for (tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next)
            if (d->tpd_handle == h) n += d->tpd_count;
        return n;
    }
    static bool target_filed(const char *tid, uint32_t h) {
        uint32_t found = 0;
        return tp_handle_find(tid, &found, nullptr) == 0 && found == h;
    }
};

tp_listblk list_ab[] = {
    {"a", "TP:verify", "first"}, {"b:c", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
tp_actblk acts_x[] = {{"X:one", record_action}, {"X:two", record_action}, {nullptr, nullptr}};

}  // namespace

TEST_F(RegTest, NullListAndTableStillFileTargetAndLibraryActions) {
    register_h(nullptr, nullptr);
    EXPECT_TRUE(target_filed("clsu:1", kH));
    const auto dirs = actdirs(kH);
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], fss_actions);
    EXPECT_EQ(dirs[1], ruved::detail::chance_actions);
    EXPECT_EQ(dirs[2], &ruved::detail::tp_builtin_actions[1]);
    EXPECT_NE(tp_action_find(kH, "TP:raslog", TP_FIND_EXACT), nullptr);
    EXPECT_NE(tp_action_find(kH, "TP:chance", TP_FIND_EXACT), nullptr);
    EXPECT_NE(tp_action_find(kH, "FSS:no_op", TP_FIND_EXACT), nullptr);
    EXPECT_EQ(tp_action_find(kH, "null_action", TP_FIND_EXACT), nullptr);
    EXPECT_EQ(tp_hndl[0], kH);
    EXPECT_EQ(tp_target_hndl[0], kH);
    // The device learnt the target; the record went out with the rebuilt id.
    ASSERT_EQ(tvo_host_dev_count(), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(&dev_request(0)[0x40]), "clsu:1");
}

TEST_F(RegTest, SameListTwiceFilesEachIdOnce) {
    register_h(list_ab, nullptr);
    EXPECT_EQ(tp_entries(kH), 2);
    const tp_listblk *a = tp_tpid_find(kH, "a", TP_FIND_EXACT);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->tpl_id, list_ab[0].tpl_id) << "pointers stored, not texts";
    EXPECT_EQ(tp_tpid_find(kH, "b:c", TP_FIND_EXACT)->tpl_desc, tp_auto_desc);
    tp_listblk again[] = {{"a", "TP:assert", "second"}, {nullptr, nullptr, nullptr}};
    ruved::detail::set_dbg_level(2);  // level-1 messages reach the trace buffer
    register_h(again, nullptr);
    register_h(list_ab, nullptr);
    EXPECT_EQ(tp_entries(kH), 2);
    EXPECT_STREQ(tp_tpid_find(kH, "a", TP_FIND_EXACT)->tpl_desc, "first");
    EXPECT_TRUE(traced(" skip dup a first"));
    EXPECT_TRUE(traced(" skip dup b:c  "));
}

TEST_F(RegTest, EmptyListFilesNothing) {
    tp_listblk empty[] = {{nullptr, "x", "y"}};
    register_h(empty, nullptr);
    EXPECT_EQ(tp_entries(kH), 0);
}

TEST_F(RegTest, ActionTableByArrayIdentity) {
    register_h(nullptr, acts_x);
    register_h(nullptr, acts_x);
    EXPECT_EQ(actdirs(kH).size(), 4u) << "one directory per table";
    ruved::detail::RegistryLock lock;
    EXPECT_EQ(tp_reg_act(kH + 1, acts_x), 0);
    EXPECT_EQ(actdirs(kH + 1).size(), 1u) << "another handle, another directory";
    tp_actblk none[] = {{nullptr, nullptr}};
    EXPECT_EQ(tp_reg_act(kH + 2, none), 0);
    EXPECT_EQ(tp_root.tpr_actdirs->tpd_count, 0);
}

// A table whose length changed after it was filed is reported, both when it
// is filed again and when it is withdrawn; the withdrawal still happens.
TEST_F(RegTest, ActionTableChangedSinceFiling) {
    tp_actblk grown[] = {{"Y:a", record_action}, {nullptr, nullptr}, {nullptr, nullptr}};
    tp_regdesc desc = register_h(nullptr, grown);
    grown[1] = {"Y:b", record_action};
    tvo_host_assert_clear();
    {
        ruved::detail::RegistryLock lock;
        EXPECT_EQ(tp_reg_act(kH, grown), 0);
    }
    EXPECT_TRUE(regtest::asserted("count == dir->tpd_count"));
    EXPECT_EQ(actdirs(kH).size(), 4u) << "no second directory for the same table";
    tvo_host_assert_clear();
    EXPECT_EQ(tp_deregister(&desc), 0);
    EXPECT_TRUE(regtest::asserted("count == dir->tpd_count"));
    EXPECT_EQ(actdirs(kH).size(), 3u);
}

TEST_F(RegTest, DeviceHandleForNullRecord) {
    tp_regdesc desc{0xFFFFFFFF, nullptr, nullptr, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(tp_register(&desc), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const uint32_t h = TP_HNDL_NONFSS | static_cast<uint32_t>(getpid()) << 6 | 1;
    EXPECT_EQ(desc.trd_handle, h);
    char line[64];
    std::snprintf(line, sizeof line, "tp_register, got none fss tp handle=%xh\n", h);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    const auto ask = dev_request(0);
    EXPECT_EQ(get_be32(&ask[0]), uint32_t{TP_GET_FSSH});
    EXPECT_EQ(ask[TP_DEVREQ_NAME], 0) << "the empty name";
    EXPECT_TRUE(target_filed(":", h));
    EXPECT_EQ(actdirs(h).size(), 3u);
}

TEST_F(RegTest, NoDeviceHandleRegistersNothing) {
    tvo_host_dev_set_mode(TVO_DEV_ABSENT);
    tp_regdesc desc{0xFFFFFFFF, list_ab, acts_x, nullptr};
    EXPECT_EQ(tp_register(&desc), -1);
    EXPECT_EQ(desc.trd_handle, 0xFFFFFFFFu);
    EXPECT_EQ(tp_root.tpr_tpdirs, nullptr);
    EXPECT_EQ(tp_root.tpr_actdirs, nullptr);
    EXPECT_EQ(tp_root.tpr_tgtdirs, nullptr);
    EXPECT_EQ(tp_hndl[0], 0u);
}

TEST_F(RegTest, FabricStateHandleFilesUnderItsTargetHandle) {
    const uint32_t fss = 0x42;
    const FssAnswer fssd = fss_answer(fss);
    const uint32_t said = fssd.said;
    tp_tgtrec rec{};
    tp_regdesc desc{fss, list_ab, nullptr, &rec};
    EXPECT_EQ(tp_register(&desc), 0);
    EXPECT_EQ(desc.trd_handle, fss);
    EXPECT_EQ(rec.tgr_handle, said);
    EXPECT_EQ(rec.tgr_id, fssd.tgr_id);
    EXPECT_TRUE(target_filed(fssd.tgr_id.c_str(), said));
    EXPECT_NE(tp_tpid_find(said, "a", TP_FIND_EXACT), nullptr);
    EXPECT_EQ(tp_hndl[0], fss);
    EXPECT_EQ(tp_target_hndl[0], said);
    // A later registration on the same switch leaves both.
    register_h();
    EXPECT_EQ(tp_hndl[0], fss);
    EXPECT_EQ(tp_target_hndl[0], said);
}

TEST_F(RegTest, SwitchSlotFollowsGetMySwitch) {
    tvo_host_set_switch(3);
    register_h();
    EXPECT_EQ(tp_hndl[3], kH);
    EXPECT_EQ(tp_hndl[0], 0u);
}

TEST_F(RegTest, DebugLevelFile) {
    struct Case {
        const char *content;  // null: no file
        int32_t level;
    } cases[] = {{"3", 3}, {"  2\n", 2}, {"abc", 6}, {nullptr, 6}, {"-1", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
        ruved::detail::set_dbg_level(6);
        if (c.content != nullptr)
            write_dbg_file(c.content);
        else
            remove_dbg_file();
        testing::internal::CaptureStdout();
        register_h();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(tp_dbglevel, c.level);
    }
}

TEST_F(RegTest, TraceBufferAttachedOnce) {
    EXPECT_EQ(tp_trace_hndl, -1);
    register_h();
    const int32_t h = tp_trace_hndl;
    EXPECT_NE(h, -1);
    register_h();
    EXPECT_EQ(tp_trace_hndl, h);
}

TEST_F(RegTest, DeregisterNullReturnsZero) { EXPECT_EQ(tp_deregister(nullptr), 0); }

TEST_F(RegTest, DeregisterRemovesTableAndTargetKeepsLibraryActions) {
    tp_regdesc desc = register_h(list_ab, acts_x);
    const int devs = tvo_host_dev_count();
    EXPECT_EQ(tp_deregister(&desc), 0);
    const auto dirs = actdirs(kH);
    EXPECT_EQ(dirs.size(), 3u);
    for (const tp_actblk *d : dirs) EXPECT_NE(d, acts_x);
    EXPECT_FALSE(target_filed("clsu:1", kH));
    ASSERT_EQ(tvo_host_dev_count(), devs + 1);
    EXPECT_EQ(get_be32(&dev_request(devs)[0]), uint32_t{TP_DEL_TARGET2FSSH});
    // The test points stay filed: index blocks and requests may point at them.
    EXPECT_NE(tp_tpid_find(kH, "a", TP_FIND_EXACT), nullptr);
}

TEST_F(RegTest, DeregisterWhatWasNeverRegistered) {
    tp_regdesc desc = register_h(nullptr, nullptr);
    desc.trd_actlist = acts_x;
    EXPECT_EQ(tp_deregister(&desc), TP_ERR_NOTFOUND);
    EXPECT_FALSE(target_filed("clsu:1", kH)) << "the target is deleted all the same";
    desc.trd_actlist = nullptr;
    EXPECT_EQ(tp_deregister(&desc), TP_ERR_NOTFOUND) << "target already gone";
    desc.trd_tplist = list_ab;
    register_h(nullptr, nullptr);
    EXPECT_EQ(tp_deregister(&desc), TP_ERR_NOTFOUND) << "no id of the list is filed";
    EXPECT_FALSE(target_filed("clsu:1", kH));
}

// Register/deregister cycles grow nothing after the first: the test points
// and the library's actions are filed once, the target comes and goes.
TEST_F(RegTest, CyclesLeaveCountersWhereTheyWere) {
    tp_regdesc desc = register_h(list_ab, acts_x);
    EXPECT_EQ(tp_deregister(&desc), 0);
    const int32_t blocks = tp_root.tpr_nblocks, bytes = tp_root.tpr_nbytes;
    for (int i = 0; i < 3; ++i) {
        desc = register_h(list_ab, acts_x);
        EXPECT_EQ(tp_deregister(&desc), 0);
    }
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);
    EXPECT_EQ(tp_root.tpr_nbytes, bytes);
    const regtest::Live live = regtest::live_blocks();
    EXPECT_EQ(live.blocks, blocks);
    EXPECT_EQ(live.bytes, bytes);
}

TEST_F(RegTest, OutOfMemoryWhileFiling) {
    tp_listblk many[12] = {};
    const char *ids[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"};
    for (int i = 0; i < 11; ++i) many[i] = {ids[i], nullptr, nullptr};
    struct Case {
        const char *what;
        int32_t allow;  // allocations that succeed first
        tp_listblk *list;
        int entries;  // test points left filed
        bool acts_filed;
    } cases[] = {
        {"first directory", 0, many, 0, false},
        {"second directory", 2, many, 10, false},
        {"action directory", 2, list_ab, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        release_all();
        rec_ = tp_tgtrec{};
        rec_.tgr_handle = kH;
        tp_regdesc desc{kH, c.list, acts_x, &rec_};
        ruved::detail::set_alloc_fail_after(c.allow);
        EXPECT_EQ(tp_register(&desc), TP_ERR_NOMEM);
        ruved::detail::set_alloc_fail_after(-1);
        EXPECT_EQ(tp_entries(kH), c.entries);
        EXPECT_EQ(actdirs(kH).empty(), !c.acts_filed);
        EXPECT_EQ(tp_root.tpr_tgtdirs, nullptr);
        EXPECT_EQ(pthread_mutex_trylock(&tp_root.tpr_lock), 0) << "lock released";
        pthread_mutex_unlock(&tp_root.tpr_lock);
    }
}

namespace {

// A registrant that files by itself, as a C caller does: it holds tpr_lock
// (taken through pthread, which the analysis cannot see) across filing,
// printing what it filed and releasing the index, and only then unlocks.
// The exit code names the first step that went wrong.
int file_print_release_under_the_lock(uint32_t h) NO_THREAD_SAFETY_ANALYSIS {
    if (pthread_mutex_lock(&tp_root.tpr_lock) != 0) return 2;
    if (tp_reg_list(h, list_ab) != 0 || tp_reg_act(h, acts_x) != 0) return 3;
    std::vector<char> buf(8192);
    auto printed = [&](int32_t n, const char *part) {
        return n > 0 && std::string(buf.data()).find(part) != std::string::npos;
    };
    const uint32_t room = static_cast<uint32_t>(buf.size());
    const tp_tpdir *points = tp_root.tpr_tpdirs, *acts = tp_root.tpr_actdirs;
    if (!printed(tp_tpdir_show(buf.data(), room, h, points, TP_STYPE_ROW), "b:c")) return 4;
    if (!printed(tp_actdir_show(buf.data(), room, h, acts, TP_STYPE_ROW), "X:two")) return 5;
    if (!printed(tp_listblk_show(buf.data(), room, h, &points->tpd_tplist[0], TP_STYPE_ROW), "a"))
        return 6;
    if (!printed(tp_actblk_show(buf.data(), room, h, &acts->tpd_actlist[0], TP_STYPE_ROW), "X:one"))
        return 7;
    if (tp_targetdir_show(buf.data(), room, "*", TP_STYPE_FULL) <= 0) return 8;
    testpoint(h, "a", "*", nullptr);  // an index block to print and release
    if (tp_index_show(buf.data(), room, h, TP_STYPE_FULL, 1) <= 0) return 9;
    if (tp_parms_show(buf.data(), room, TP_STYPE_FULL) <= 0) return 10;
    if (tp_parms_active_show(buf.data(), room, TP_STYPE_FULL) <= 0) return 11;
    if (tp_index_free() != 0) return 12;
    int other = 0;
    std::thread([&] { other = pthread_mutex_trylock(&tp_root.tpr_lock); }).join();
    if (other != EBUSY) return 13;  // still this thread's
    return pthread_mutex_unlock(&tp_root.tpr_lock) == 0 ? 0 : 14;
}

}  // namespace

// Neither a printer nor a releaser waits for the lock its caller holds or
// gives it back; run in a child with an alarm, since one that waited would
// never return.
TEST_F(RegTest, ACallerHoldingTheLockFilesPrintsAndReleases) {
    EXPECT_EXIT(
        {
            alarm(10);
            std::exit(file_print_release_under_the_lock(kH));
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// An action that must never run: the table naming it was deregistered.
void must_not_run(uint32_t, const char *, const char *, void *, int32_t, char **) { std::abort(); }

std::string show_all() {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_ALL;
    cmd.tpc_hndl = TP_HNDL_ALL;
    std::vector<char> reply(16384);
    tp_command(reply.data(), static_cast<uint32_t>(reply.size()), &cmd);
    return reply.data();
}

int32_t activate(uint32_t h, const char *tpid, const char *actid, int32_t delay) {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_ACTIVATE;
    cmd.tpc_hndl = h;
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", tpid);
    std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "%s", actid);
    cmd.tpc_delay = delay;
    cmd.tpc_count = 1;
    char reply[512];
    return tp_command(reply, sizeof reply, &cmd);
}

}  // namespace

// Once tp_deregister returns, the registrant may free its action table and
// its test point texts: requests bound to the table's actions are released
// (a show lists none), index blocks no longer name them as their default, and
// the filed entries keep copies of the texts. The registrant's memory is
// overwritten before it is freed, so a reference left behind crashes the test
// in any build (AddressSanitizer names it).
TEST_F(RegTest, DeregisteredTableAndTextsMayBeFreed) {
    char *name = strdup("APP:own");
    char *id = strdup("heap:pt"), *dflt = strdup("APP:own"), *desc_text = strdup("own words");
    auto *acts = new tp_actblk[2]{{name, record_action}, {nullptr, nullptr}};
    auto *list = new tp_listblk[2]{{id, dflt, desc_text}, {nullptr, nullptr, nullptr}};
    tp_regdesc desc = register_h(list, acts);
    static const char kSite[] = "heap:pt";
    static const char kLater[] = "later:pt";
    EXPECT_EQ(testpoint(kH, kSite, "APP:own", nullptr), 0);  // the block, defaulting to the table
    EXPECT_GT(activate(kH, "heap:pt", "APP:own", 1), 0);     // active, bound to the table
    EXPECT_GT(activate(kH, "later:pt", "APP:own", 0), 0);    // waiting, bound to the table
    ASSERT_NE(show_all().find("actid: APP:own"), std::string::npos);

    EXPECT_EQ(tp_deregister(&desc), 0);
    std::memset(name, 'Z', std::strlen(name));
    acts[0].tpa_func = must_not_run;
    for (char *text : {id, dflt, desc_text}) std::memset(text, 'Z', std::strlen(text));
    delete[] acts;
    delete[] list;
    for (char *text : {name, id, dflt, desc_text}) std::free(text);

    EXPECT_EQ(tp_root.tpr_active, nullptr);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
    const std::string shown = show_all();
    EXPECT_EQ(shown.find("actid: APP:own"), std::string::npos) << shown;
    EXPECT_NE(shown.find("heap:pt"), std::string::npos) << "the entry stays, with its own copy";
    EXPECT_EQ(testpoint(kH, kSite, "APP:own", nullptr), 0);
    EXPECT_EQ(testpoint(kH, kLater, "APP:own", nullptr), 0);
    // A request without an action of its own now takes no stale default.
    EXPECT_GT(activate(kH, "heap:pt", "", 0), 0);
    EXPECT_EQ(testpoint(kH, kSite, "", nullptr), 1);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(regtest::registry_problem(), "");
}
