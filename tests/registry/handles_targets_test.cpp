// The local handle table, directory records and target directories.
#include "fixture.h"

#include <tvo/trace.h>

namespace regtest {
namespace {

// The handle table lives for the process; this is the only test that uses it.
TEST(HandleTable, SlotsByDescriptionUntilFull) {
    // All ones is the answer when tp_handle_get has no slot to give: for a null description here,
    // and for one description too many at the end.
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    EXPECT_EQ(tp_handle_get("a"), TP_HNDL_NONFSS | 1);
    EXPECT_EQ(tp_handle_get("a"), TP_HNDL_NONFSS | 1);
    EXPECT_EQ(tp_handle_get("b"), TP_HNDL_NONFSS | 2);
    EXPECT_EQ(tp_handle_get(nullptr), kNone);

    // A long description is compared in full: the same text finds its slot
    // again, texts that differ only past the 63rd character (or that are
    // its first 63 characters) get slots of their own.
    const std::string long70(70, 'd');
    // The two texts share their first 69 characters, so a comparison cut off anywhere before the
    // last one would hand both the same slot.
    std::string other70 = long70;
    other70[69] = 'e';
    EXPECT_EQ(tp_handle_get(long70.c_str()), TP_HNDL_NONFSS | 3);
    EXPECT_EQ(tp_handle_get(long70.c_str()), TP_HNDL_NONFSS | 3);
    EXPECT_EQ(tp_handle_get(std::string(long70).c_str()), TP_HNDL_NONFSS | 3) << "by text";
    EXPECT_EQ(tp_handle_get(other70.c_str()), TP_HNDL_NONFSS | 4);
    EXPECT_EQ(tp_handle_get(long70.substr(0, 63).c_str()), TP_HNDL_NONFSS | 5);
    EXPECT_EQ(tp_handle_get(long70.substr(0, 64).c_str()), TP_HNDL_NONFSS | 6);
    EXPECT_EQ(tp_handle_get(other70.c_str()), TP_HNDL_NONFSS | 4);
    EXPECT_EQ(tp_handle_get(long70.substr(0, 63).c_str()), TP_HNDL_NONFSS | 5);

    // The six texts above hold slots 1 to 6 (a, b, the two of 70 characters, the cuts at 63 and
    // 64), so this loop takes 7 to 31. A new description added above would shift every slot
    // expected here.
    for (uint32_t slot = 7; slot <= 31; ++slot)
        EXPECT_EQ(tp_handle_get(("desc" + std::to_string(slot)).c_str()), TP_HNDL_NONFSS | slot);
    EXPECT_EQ(tp_handle_get("the 32nd"), kNone);
    EXPECT_EQ(tp_handle_get("b"), TP_HNDL_NONFSS | 2) << "known descriptions still answer";
}

// strncpy fills the rest of the buffer with zeros but adds no terminator to an id as long as the
// buffer, so ids passed here must be shorter than tgr_id.
tp_tgtrec target(const char *id, uint32_t handle) {
    tp_tgtrec rec{};
    std::strncpy(rec.tgr_id, id, sizeof rec.tgr_id);
    rec.tgr_handle = handle;
    return rec;
}

// Targets are added and deleted under tpr_lock, as registration does.
class TargetTest : public RegistryTest {};

TEST_F(TargetTest, AddFindDeleteAndCountersReturn) {
    ruved::detail::RegistryLock lock;
    tp_tgtrec rec = target("swd0:1", kH1);
    // The out pointer starts at the caller's own record, so the comparison with the list head
    // below shows that tp_target_add replaced it.
    tp_tpdir *dir = reinterpret_cast<tp_tpdir *>(&rec);
    ASSERT_EQ(tp_target_add(kH1, &rec, &dir, 0), 0);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(tp_root.tpr_tgtdirs, dir);
    EXPECT_EQ(dir->tpd_dirtype, TP_DIR_TARGET);
    EXPECT_EQ(dir->tpd_count, 1);
    EXPECT_EQ(dir->tpd_max, 1);
    // One target costs two blocks, its id buffer and its directory record; the delete at the end
    // must give back both.
    EXPECT_EQ(tp_root.tpr_nblocks, 2);

    uint32_t h = 0;
    tp_tpdir *found = nullptr;
    EXPECT_EQ(tp_handle_find("swd0:1", &h, &found), 0);
    EXPECT_EQ(h, kH1);
    EXPECT_EQ(found, dir);
    // The failed search also has to clear found, which still holds the directory from the search
    // before.
    EXPECT_EQ(tp_handle_find("swd0:", &h, &found), -1) << "whole-text comparison";
    EXPECT_EQ(found, nullptr);
    EXPECT_STREQ(tp_target_find(kH1, &found), "swd0:1");
    EXPECT_EQ(found, dir);
    {
        // A handle without a target is traced with "<null>" for its id.
        const uint32_t cfg[5] = {1, 64, 0, 0, 0};
        // The debug level is a process-wide global, so it is saved here and put back before the
        // later ASSERT lines, which leave the test on failure.
        const int32_t level = tp_dbglevel;
        ASSERT_GE(trace_module_init(&tp_trace_hndl, 175, 8192, "TP", cfg), 0);
        tp_dbglevel = 5;  // stores level 4, prints nothing
        EXPECT_EQ(tp_target_find(kH2, &found), nullptr);
        EXPECT_EQ(found, nullptr);
        tp_dbglevel = level;
        tp_trace_hndl = -1;
        tvo_trace_rec r{};
        const int n = tvo_host_trace_count(175);
        ASSERT_GT(n, 0);
        // Records count from 0, so n - 1 is the last one stored, the one tp_target_find has just
        // made.
        ASSERT_EQ(tvo_host_trace_get(175, n - 1, &r), 0);
        char want[64];
        std::snprintf(want, sizeof want, "hndl=%xh tid=<null>\n", kH2);
        EXPECT_STREQ(reinterpret_cast<const char *>(r.data), want);
        tvo_host_trace_reset();
    }

    EXPECT_EQ(tp_target_delete(&rec), 0);
    EXPECT_EQ(tp_root.tpr_tgtdirs, nullptr);
    EXPECT_EQ(tp_root.tpr_nblocks, 0);
    EXPECT_EQ(tp_root.tpr_nbytes, 0);
    // The first delete took the directory off the list, so the same record now matches nothing and
    // the call answers with an error code.
    EXPECT_EQ(tp_target_delete(&rec), TP_ERR_NOTFOUND);
}

TEST_F(TargetTest, SecondAddOfAnIdAndMismatchedDelete) {
    ruved::detail::RegistryLock lock;
    tp_tgtrec rec = target("fssd:0", kH1);
    tp_tpdir *first = nullptr, *dir = nullptr;
    ASSERT_EQ(tp_target_add(kH1, &rec, &first, 0), 0);
    const int32_t blocks = tp_root.tpr_nblocks;
    // Adding the same id and handle again makes no second directory: the call answers
    // TP_TARGET_EXISTS and hands out the one already filed.
    EXPECT_EQ(tp_target_add(kH1, &rec, &dir, 0), TP_TARGET_EXISTS);
    EXPECT_EQ(dir, first);
    tp_tgtrec other = target("fssd:0", kH2);
    EXPECT_EQ(tp_target_add(kH2, &other, &dir, 0), TP_ERR_HNDLMISMATCH);
    // dir held the first directory after the call before, so null here shows that a refused add
    // clears its out parameter.
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(tp_root.tpr_nblocks, blocks) << "one directory only";
    // A delete must match handle as well as id: the text fssd:0 is filed, but under kH1.
    EXPECT_EQ(tp_target_delete(&other), TP_ERR_NOTFOUND);
    EXPECT_EQ(tp_root.tpr_tgtdirs, first) << "the directory stays";

    // A second id of the same handle gets its own directory, filed first.
    tp_tgtrec second = target("fssd:1", kH1);
    ASSERT_EQ(tp_target_add(kH1, &second, &dir, 0), 0);
    EXPECT_EQ(tp_root.tpr_tgtdirs, dir);
    EXPECT_STREQ(tp_target_find(kH1, nullptr), "fssd:1");
    // The older directory now sits behind the head, so this delete unlinks from inside the list
    // and must leave the head alone.
    EXPECT_EQ(tp_target_delete(&rec), 0);
    EXPECT_EQ(tp_root.tpr_tgtdirs, dir);
}

TEST_F(TargetTest, RefusalsLeaveNothingAllocated) {
    ruved::detail::RegistryLock lock;
    struct Case {
        const char *what;
        int32_t succeed_first;  // allocations that succeed before failures
        const char *assertion;  // the report the refusal makes
    };
    // With 0 the very first allocation fails. With 1 the id buffer is obtained and the directory
    // record fails, so the buffer must be given back for the counters to return to zero.
    const Case cases[] = {
        {"id buffer", 0, nullptr},
        {"directory record", 1, "tpdir && tblk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_asserts();
        tp_tgtrec rec = target("oom:0", kH1);
        tp_tpdir *dir = nullptr;
        ruved::detail::set_alloc_fail_after(c.succeed_first);
        EXPECT_EQ(tp_target_add(kH1, &rec, &dir, 0), TP_ERR_NOMEM);
        // Failures are switched off straight after the call under test, so that nothing later in
        // the loop runs into them.
        ruved::detail::set_alloc_fail_after(-1);
        EXPECT_EQ(dir, nullptr);
        EXPECT_EQ(tp_root.tpr_tgtdirs, nullptr);
        EXPECT_EQ(tp_root.tpr_nblocks, 0);
        EXPECT_EQ(tp_root.tpr_nbytes, 0);
        // A null assertion means that the case checks no report, not that it expects none.
        if (c.assertion != nullptr) {
            EXPECT_TRUE(asserted(c.assertion));
        }
    }
}

TEST_F(TargetTest, IdFillingItsBufferIsRefusedWithoutReadingPastIt) {
    ruved::detail::RegistryLock lock;
    tp_tgtrec rec{};
    std::memset(rec.tgr_id, 'x', sizeof rec.tgr_id);  // no NUL anywhere
    rec.tgr_handle = kH1;
    // An overlong id gets the same code as a failed allocation; the assertion text checked below
    // tells the two apart.
    EXPECT_EQ(tp_target_add(kH1, &rec, nullptr, 0), TP_ERR_NOMEM);
    EXPECT_EQ(tp_target_delete(&rec), TP_ERR_NOTFOUND);
    EXPECT_EQ(tp_root.tpr_nblocks, 0);
    EXPECT_TRUE(asserted("tidlen < TP_TARGET_SSIZE"));
    tp_tgtrec empty = target("", kH1);
    EXPECT_EQ(tp_target_add(kH1, &empty, nullptr, 0), TP_ERR_ARGS);
}

TEST_F(TargetTest, BrokenDirectoriesAreReportedAndPassedOver) {
    ruved::detail::RegistryLock lock;
    tp_tgtrec rec = target("good:0", kH1);
    ASSERT_EQ(tp_target_add(kH1, &rec, nullptr, 0), 0);
    tp_tpdir *bad = tp_new_direntry(kH2);  // wrong type on the target list
    bad->tpd_dirtype = TP_DIR_ACTION;
    // The bad record goes in front of the good one, so the search has to meet it, report it and go
    // on to reach good:0.
    bad->tpd_next = tp_root.tpr_tgtdirs;
    tp_root.tpr_tgtdirs = bad;
    uint32_t h = 0;
    EXPECT_EQ(tp_handle_find("good:0", &h, nullptr), 0);
    EXPECT_EQ(h, kH1);
    EXPECT_TRUE(asserted("tpdir->tpd_dirtype == TP_DIR_TARGET"));
    // Unlinked before it is freed, since otherwise the list head would keep pointing at released
    // memory.
    tp_root.tpr_tgtdirs = bad->tpd_next;
    tp_free_direntry(bad);
    EXPECT_EQ(tp_handle_find(nullptr, &h, nullptr), -1);
    EXPECT_TRUE(asserted("targetid && handlep"));
}

}  // namespace
}  // namespace regtest
