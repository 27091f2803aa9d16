// The accounting allocator and its failure hook.
#include "fixture.h"

namespace regtest {
namespace {

using ruved::detail::set_alloc_fail_after;

TEST_F(RegistryTest, EmptyRegistryHasNoBlocksAndEmptyLists) {
    EXPECT_EQ(tp_root.tpr_tpdirs, nullptr);
    EXPECT_EQ(tp_root.tpr_actdirs, nullptr);
    EXPECT_EQ(tp_root.tpr_tgtdirs, nullptr);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
    EXPECT_EQ(tp_root.tpr_active, nullptr);
    EXPECT_EQ(index_blocks(), 0);
    EXPECT_STREQ(tp_auto_desc, " ");
    EXPECT_EQ(tp_enabled, 0);
}

// tp_init called against its contract, which the analysis would refuse.
int32_t init_while_held() NO_THREAD_SAFETY_ANALYSIS { return tp_init(); }

// tp_init starts an emptied registry over, and refuses (reported, nothing
// cleared) a registry that still holds records or whose lock is held: what it
// would clear may be in use.
TEST_F(RegistryTest, InitStartsOverOnlyAnEmptyRegistry) {
    tp_root.tpr_nblocks = 3;
    tp_root.tpr_nbytes = 99;
    EXPECT_EQ(tp_init(), TP_ERR_ARGS);
    EXPECT_TRUE(asserted("registry empty"));
    EXPECT_EQ(tp_root.tpr_nblocks, 3);
    tp_root.tpr_nblocks = tp_root.tpr_nbytes = 0;

    file_tp(kH1, "p");
    tp_index_new(kH1, "p", "", nullptr);
    const int32_t blocks = tp_root.tpr_nblocks;
    EXPECT_EQ(tp_init(), TP_ERR_ARGS);
    EXPECT_NE(tp_root.tpr_tpdirs, nullptr);
    EXPECT_EQ(index_blocks(), 1);
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);
    {
        ruved::detail::RegistryLock held;
        clear_asserts();
        EXPECT_EQ(init_while_held(), TP_ERR_ARGS);
        EXPECT_TRUE(asserted("tpr_lock free"));
    }

    release_all();
    EXPECT_EQ(tp_init(), 0);
    EXPECT_EQ(tp_root.tpr_tpdirs, nullptr);
    for (tp_iblk *head : tp_root.tpr_index) EXPECT_EQ(head, nullptr);
    ruved::detail::RegistryLock usable;  // the lock is initialised, not left locked
}

TEST_F(RegistryTest, CountersFollowEveryAllocationAndRelease) {
    void *a = tp_malloc(24, TP_MKIND_IBLK);
    void *b = tp_malloc(100, TP_MKIND_ARGV);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(tp_root.tpr_nblocks, 2);
    EXPECT_EQ(tp_root.tpr_nbytes, 124);
    tp_mfree(a, 24, TP_MKIND_IBLK);
    EXPECT_EQ(tp_root.tpr_nblocks, 1);
    EXPECT_EQ(tp_root.tpr_nbytes, 100);
    tp_mfree(nullptr, 100, TP_MKIND_ARGV);
    EXPECT_EQ(tp_root.tpr_nblocks, 1);
    EXPECT_EQ(tp_root.tpr_nbytes, 100);
    tp_mfree(b, 100, TP_MKIND_ARGV);
}

TEST_F(RegistryTest, FailedAllocationChangesNothing) {
    set_alloc_fail_after(1, 2);  // one success, two failures, then normal again
    void *ok = tp_malloc(8, TP_MKIND_DIR);
    EXPECT_NE(ok, nullptr);
    const int32_t blocks = tp_root.tpr_nblocks, bytes = tp_root.tpr_nbytes;
    EXPECT_EQ(tp_malloc(8, TP_MKIND_DIR), nullptr);
    EXPECT_EQ(tp_malloc(8, TP_MKIND_DIR), nullptr);
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);
    EXPECT_EQ(tp_root.tpr_nbytes, bytes);
    void *again = tp_malloc(8, TP_MKIND_DIR);
    EXPECT_NE(again, nullptr);
    tp_mfree(ok, 8, TP_MKIND_DIR);
    tp_mfree(again, 8, TP_MKIND_DIR);
}

TEST_F(RegistryTest, UnlimitedFailuresLastUntilSwitchedOff) {
    set_alloc_fail_after(0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tp_malloc(8, TP_MKIND_DIR), nullptr);
    set_alloc_fail_after(-1);
    void *p = tp_malloc(8, TP_MKIND_DIR);
    EXPECT_NE(p, nullptr);
    tp_mfree(p, 8, TP_MKIND_DIR);
}

}  // namespace
}  // namespace regtest
