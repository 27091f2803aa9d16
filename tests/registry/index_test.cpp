// The run-time index, automatic directories, binding and attaching waiting
// requests, and the releases of requests and index blocks. Call-site ids are
// static arrays: the index is keyed by their addresses.
#include "fixture.h"

#include "registry/hit_counts.h"
#include "registry/site_table.h"

#include <ruved/tp_client.h>

namespace regtest {
namespace {

using ruved::detail::RegistryLock;
using ruved::detail::set_alloc_fail_after;

char kX[] = "x";
char kAB[] = "a:b";
// Two arrays are two objects with distinct addresses, which equal string literals need not be, as
// a compiler may merge them.
char kSame1[] = "same";
char kSame2[] = "same";
char kP[] = "p";
char kVerify[] = "TP:verify";

class IndexTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // The actions are filed for kH1 alone, so names such as TP:verify are looked up
        // successfully under that handle. Tests here compare the block counters with a reading of
        // their own, not with zero.
        file_actions(kH1, builtin_like);
    }
};

TEST_F(IndexTest, FirstHitOfAnUnregisteredTestPoint) {
    EXPECT_EQ(tp_index_lookup(kH1, kX), nullptr);
    // One call does the whole first hit: it makes the index block, files the unknown id in an
    // automatic directory and looks up the default action by name.
    tp_iblk *b = tp_index_new(kH1, kX, kVerify, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tpi_id, kX);
    EXPECT_EQ(b->tpi_handle, kH1);
    ASSERT_NE(b->tpi_tpdir, nullptr);
    EXPECT_EQ(b->tpi_tpdir->tpl_id, kX) << "the caller's pointer is filed, not a copy";
    EXPECT_EQ(b->tpi_tpdir->tpl_desc, tp_auto_desc);
    ASSERT_NE(b->tpi_action, nullptr);
    EXPECT_STREQ(b->tpi_action->tpa_name, "TP:verify");
    EXPECT_EQ(b->tpi_parms, nullptr);
    // Making the block is not a pass; hits are counted by testpoint.
    EXPECT_EQ(b->tpi_hits, 0);

    const int32_t blocks = tp_root.tpr_nblocks;
    EXPECT_EQ(tp_index_new(kH1, kX, kVerify, nullptr), b) << "made once";
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);
    EXPECT_EQ(tp_index_lookup(kH1, kX), b);
    EXPECT_EQ(tp_index_lookup(kH2, kX), nullptr);
    EXPECT_EQ(tp_index_match(kH1, b->tpi_tpdir), b);
    EXPECT_EQ(tp_index_match(kH2, b->tpi_tpdir), nullptr);
    // The chain is chosen by the address of the id: drop the low three bits, keep the next six,
    // which gives 64 chains. An id at 0x1238 gives 0x247, then 7. The handle takes no part, so one
    // id under several handles shares a chain.
    EXPECT_EQ(tp_root.tpr_index[(reinterpret_cast<uintptr_t>(kX) >> 3) & 63], b);
}

// Call sites whose ids all have the last first slot of a 128-slot table:
// their probe runs into the overflow and past it, so the table grows while
// it is less than half full, and again while it copies itself. Every site
// is still found, and a pass of each, whether its site is in its first
// slot, the next one or further on, counts where the index report reads.
TEST_F(IndexTest, CallSitesThatShareTheirFirstSlotAreAllFound) {
    using ruved::detail::Site;
    using ruved::detail::SiteTable;
    static char arena[1 << 16];
    // The shape stands in for a table of 128 slots: its mask is the byte offset of slot 127, so a
    // home equal to bytemask is the last slot.
    const SiteTable shape{127 * sizeof(Site), nullptr, {}};
    std::vector<const char *> ids;
    // Each id takes two bytes, a letter and the zero that static storage already holds, so steps
    // of 2 keep the ids from overlapping. The arena offers 32768 addresses; spread evenly over 128
    // slots, that is about 256 for the last one, well over the 40 needed.
    for (size_t at = 0; at + 2 <= sizeof arena && ids.size() < 40; at += 2)
        if (ruved::detail::site_home(&shape, arena + at) == shape.bytemask) {
            arena[at] = 'c';
            ids.push_back(arena + at);
        }
    ASSERT_EQ(ids.size(), 40u);
    // All sites are made before any is looked up, so the checks below run against the table after
    // it has grown.
    for (const char *id : ids) ASSERT_NE(tp_index_new(kH1, id, "", nullptr), nullptr);
    for (const char *id : ids) {
        const Site *s = ruved::detail::site_find(kH1, id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->iblk, tp_index_lookup(kH1, id));
        EXPECT_EQ(testpoint(kH1, id, "", nullptr), 0);
        EXPECT_EQ(testpoint(kH1, id, "", nullptr), 0);
    }
    RegistryLock lock;
    // Neither tp_index_new nor the lookups add to the count, so it is exactly the two testpoint
    // calls of each site.
    for (const char *id : ids) EXPECT_EQ(ruved::detail::block_hits(tp_index_lookup(kH1, id)), 2);
}

TEST_F(IndexTest, EqualTextsAtDifferentAddressesGetTwoBlocks) {
    tp_iblk *b1 = tp_index_new(kH1, kSame1, "", nullptr);
    tp_iblk *b2 = tp_index_new(kH1, kSame2, "", nullptr);
    ASSERT_TRUE(b1 && b2);
    EXPECT_NE(b1, b2);
    EXPECT_EQ(b1->tpi_tpdir, b2->tpi_tpdir) << "one test point, two call sites";
    EXPECT_EQ(tp_index_lookup(kH1, kSame1), b1);
    EXPECT_EQ(tp_index_lookup(kH1, kSame2), b2);
    tp_iblk *m = tp_index_match(kH1, b1->tpi_tpdir);
    // The list entry is shared by both blocks, and either one is a correct answer; the test fixes
    // no order between them.
    EXPECT_TRUE(m == b1 || m == b2);
    EXPECT_EQ(index_blocks(), 2);
}

TEST_F(IndexTest, ElevenTestPointsMakeTwoAutomaticDirectories) {
    // Static because the directories keep the caller's pointers, which have to stay valid after
    // this function returns.
    static char ids[11][8];
    for (int i = 0; i < 11; ++i) {
        std::snprintf(ids[i], sizeof ids[i], "tp%d", i);
        ASSERT_NE(file_tp(kH1, ids[i]), nullptr);
    }
    // Ten entries fill a directory, so tp10 opens a second one, and the new directory goes to the
    // front of the list.
    tp_tpdir *newer = tp_root.tpr_tpdirs;
    ASSERT_NE(newer, nullptr);
    tp_tpdir *older = newer->tpd_next;
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->tpd_next, nullptr);
    EXPECT_EQ(newer->tpd_count, 1);
    EXPECT_EQ(older->tpd_count, 10);
    EXPECT_EQ(older->tpd_max, TP_AUTO_MAX);
    EXPECT_EQ(newer->tpd_dirtype, TP_DIR_TPAUTO);
    EXPECT_EQ(newer->tpd_tplist[0].tpl_id, ids[10]);
    // The array has one element more than TP_AUTO_MAX; that last one is never filled and marks the
    // end with null fields.
    const tp_listblk &end = older->tpd_tplist[TP_AUTO_MAX];
    EXPECT_TRUE(end.tpl_id == nullptr && end.tpl_actid == nullptr && end.tpl_desc == nullptr);
    EXPECT_EQ(file_tp(kH1, ids[3]), &older->tpd_tplist[3]) << "nothing is filed twice";
    EXPECT_EQ(file_tp(kH2, ids[3])->tpl_id, ids[3]);
    EXPECT_EQ(tp_root.tpr_tpdirs->tpd_handle, kH2) << "another handle gets its own directory";
}

TEST_F(IndexTest, MalformedIdsAreReportedButFiled) {
    static char long_field[] = "a_first_field_of_forty_characters_long_x";
    static char three_fields[] = "a:b:c";
    struct Case {
        char *id;
        const char *assertion;
        uint32_t kind;
        int32_t nvals, v1, v2;
    };
    const Case cases[] = {
        {long_field, "tp_fieldlen(tpid) < TP_SSIZE", 0x42000000u, 2, 40, TP_SSIZE},
        {three_fields, "tp_fieldcnt(tpid) <= 2", 0x80000000u, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.assertion);
        clear_asserts();
        tp_listblk *lb = file_tp(kH1, c.id);
        ASSERT_NE(lb, nullptr);
        EXPECT_EQ(lb->tpl_id, c.id);
        // Exactly one report, and the id is filed all the same: a malformed id is noted, not
        // refused.
        ASSERT_EQ(asserts(), std::vector<std::string>{c.assertion});
        tvo_assert_report r{};
        ASSERT_EQ(tvo_host_assert_get(0, &r), 0);
        // The mask keeps the top byte, so the test does not depend on the lower 24 bits.
        EXPECT_EQ(r.kind_line & 0xFF000000u, c.kind);
        EXPECT_EQ(r.nvals, c.nvals);
        // The length check reports both sides of its comparison, the measured 40 and the limit;
        // the field count check carries no values, so there is nothing to compare.
        if (c.nvals == 2) {
            EXPECT_EQ(r.vals[0], c.v1);
            EXPECT_EQ(r.vals[1], c.v2);
        }
    }
}

TEST_F(IndexTest, WaitingRequestIsBoundThenAttached) {
    tp_actparms *req = make_request(kH1, "a");
    tp_listblk *lb = file_tp(kH1, kAB, "TP:assert", "link flap");
    // Filing is the first of two stages. It finds the waiting request for "a", points it at the
    // new entry and completes its id to "a:b", but there is no call site to arm yet.
    EXPECT_EQ(req->ap_tpdir, lb);
    EXPECT_STREQ(req->ap_id, "a:b");
    EXPECT_EQ(tp_root.tpr_wait, req) << "bound, still waiting";
    EXPECT_EQ(req->ap_index, nullptr);

    // The first hit is the second stage: block and request are made to point at each other, and
    // the request moves from the waiting to the active list.
    tp_iblk *b = tp_index_new(kH1, kAB, "TP:assert", nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tpi_tpdir, lb);
    EXPECT_EQ(b->tpi_parms, req);
    EXPECT_EQ(req->ap_index, b);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
    EXPECT_EQ(tp_root.tpr_active, req);
    EXPECT_STREQ(req->ap_action->tpa_name, "TP:assert") << "takes the default action";
}

TEST_F(IndexTest, RequestActionOverridesTheDefault) {
    tp_actparms *req = make_request(kH1, "p");
    req->ap_action = &builtin_like[0];  // resolved by the command
    tp_iblk *b = tp_index_new(kH1, kP, kVerify, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->tpi_parms, req);
    // The block keeps the call site's default and the request keeps its own action; attaching
    // overwrites neither.
    EXPECT_STREQ(b->tpi_action->tpa_name, "TP:verify");
    EXPECT_STREQ(req->ap_action->tpa_name, "TP:sleepms");
}

TEST_F(IndexTest, OnlyTheNewestMatchingWaitingRequestIsAttached) {
    tp_actparms *older = make_request(kH1, "p");
    tp_actparms *other_handle = make_request(kH2, "p");
    tp_actparms *newer = make_request(kH1, "p");
    tp_iblk *b = tp_index_new(kH1, kP, "", nullptr);
    ASSERT_NE(b, nullptr);
    // Three requests wait for "p". The one for kH2 is passed over because of its handle, and of
    // the two for kH1 the one made last is taken, which leaves two waiting.
    EXPECT_EQ(b->tpi_parms, newer);
    EXPECT_EQ(b->tpi_action, nullptr);
    EXPECT_EQ(newer->ap_action, nullptr) << "no default action to take";
    EXPECT_EQ(tp_root.tpr_active, newer);
    EXPECT_EQ(list_len(tp_root.tpr_wait), 2);
    EXPECT_EQ(older->ap_index, nullptr);
    EXPECT_EQ(other_handle->ap_index, nullptr);
}

TEST_F(IndexTest, FreeListsUnarmsEveryBlock) {
    std::vector<const char *> args = {"10", "x"};
    make_request(kH1, "p", "", args);
    make_request(kH1, "x");
    make_request(kH2, "zz", "", args);
    tp_iblk *bp = tp_index_new(kH1, kP, "", nullptr);
    tp_iblk *bx = tp_index_new(kH1, kX, "", nullptr);
    ASSERT_TRUE(bp && bx && bp->tpi_parms && bx->tpi_parms);
    // The request for kH2 was never hit and is still waiting, so this call frees one from the
    // waiting list and leaves both active ones.
    EXPECT_EQ(tp_actparms_freelists(kH2), 1);
    EXPECT_EQ(list_len(tp_root.tpr_active), 2);
    const int32_t before = tp_root.tpr_nblocks;
    EXPECT_EQ(tp_actparms_freelists(TP_HNDL_ALL), 2);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
    EXPECT_EQ(tp_root.tpr_active, nullptr);
    EXPECT_EQ(bp->tpi_parms, nullptr);
    EXPECT_EQ(bx->tpi_parms, nullptr);
    // The request for "p" brought arguments and the one for "x" did not, hence three blocks. The
    // kH2 request and its arguments were gone before the counter was read.
    EXPECT_EQ(tp_root.tpr_nblocks, before - 3) << "two requests and one argument block";
    EXPECT_EQ(index_blocks(), 2) << "index blocks stay";
}

TEST_F(IndexTest, IndexFreeDetachesActiveRequests) {
    tp_actparms *req = make_request(kH1, "p");
    tp_iblk *b = tp_index_new(kH1, kP, "", nullptr);
    ASSERT_NE(b, nullptr);
    tp_index_new(kH1, kX, "", nullptr);
    EXPECT_EQ(tp_index_free(), 0);
    for (tp_iblk *head : tp_root.tpr_index) EXPECT_EQ(head, nullptr);
    // The request outlives its block, so its pointer to the block has to be cleared or it would
    // lead into released memory.
    EXPECT_EQ(tp_root.tpr_active, req) << "detached, still active";
    EXPECT_EQ(req->ap_index, nullptr);
    EXPECT_EQ(tp_index_lookup(kH1, kP), nullptr);
}

TEST_F(IndexTest, OutOfMemoryForTheBlockChangesNothing) {
    make_request(kH1, "p");
    const int32_t blocks = tp_root.tpr_nblocks, bytes = tp_root.tpr_nbytes;
    // No allocation succeeds first and then one fails; after that allocation works again, so the
    // retry at the end needs no reset.
    set_alloc_fail_after(0, 1);
    EXPECT_EQ(tp_index_new(kH1, kP, "", nullptr), nullptr);
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);
    EXPECT_EQ(tp_root.tpr_nbytes, bytes);
    EXPECT_EQ(tp_root.tpr_tpdirs, nullptr);
    EXPECT_EQ(list_len(tp_root.tpr_wait), 1);
    EXPECT_NE(tp_index_new(kH1, kP, "", nullptr), nullptr) << "the next hit tries again";
}

// A block is published only with its list entry: without one it could never
// be armed. The next pass tries again and then gets the waiting request.
TEST_F(IndexTest, OutOfMemoryForTheDirectoryPublishesNothing) {
    struct Case {
        int32_t succeed_first;  // the block; then the array fails, or the record
        const char *assertion;
    };
    const Case cases[] = {{1, "lb"}, {2, "tpdir"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.assertion);
        clear_asserts();
        // The round before ended with a published block and an attached request, so each round
        // starts from an emptied registry and files the actions again.
        release_all();
        file_actions(kH1, builtin_like);
        tp_actparms *req = make_request(kH1, "p");
        const int32_t blocks = tp_root.tpr_nblocks;
        set_alloc_fail_after(c.succeed_first, 1);
        EXPECT_EQ(tp_index_new(kH1, kP, kVerify, nullptr), nullptr);
        EXPECT_EQ(index_blocks(), 0);
        // Whatever was allocated before the failure has been given back, or the counter would have
        // risen.
        EXPECT_EQ(tp_root.tpr_nblocks, blocks);
        EXPECT_EQ(tp_root.tpr_tpdirs, nullptr);
        EXPECT_TRUE(asserted(c.assertion));
        tp_iblk *b = tp_index_new(kH1, kP, kVerify, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b->tpi_tpdir, nullptr);
        EXPECT_EQ(b->tpi_parms, req) << "the retried pass arms the call site";
    }
}

// The releasers check their own precondition, with tpr_lock held by their
// caller or taken by themselves: nothing left that reaches what they free.
// A refused call frees nothing.
TEST_F(IndexTest, ReleasersRefuseWhatReadersCanStillReach) {
    tp_iblk *b = tp_index_new(kH1, kP, "", nullptr);
    ASSERT_NE(b, nullptr);
    tp_tpdir *dir = tp_root.tpr_tpdirs;
    const int32_t blocks = tp_root.tpr_nblocks;

    // These two calls come without the lock, the next ones with it held; the same reasons for
    // refusal must be found both ways.
    tp_free_iblk(b);
    tp_free_autodir(dir);
    EXPECT_EQ(asserts(), (std::vector<std::string>{"iblk off its chain", "tpdir unreachable"}));
    clear_asserts();
    {
        RegistryLock lock;
        tp_free_iblk(b);       // still on its chain
        tp_free_autodir(dir);  // still on tpr_tpdirs
        tp_root.tpr_tpdirs = nullptr;
        // Off the list, the directory is still reached through the block, whose tpi_tpdir points
        // into its entries, so the third attempt is refused too.
        tp_free_autodir(dir);  // named by the block
        // Put back so that the directory can be reached again from the registry.
        tp_root.tpr_tpdirs = dir;
    }
    EXPECT_EQ(asserts(), (std::vector<std::string>{"iblk off its chain", "tpdir unreachable",
                                                   "tpdir unreachable"}));
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);
    EXPECT_EQ(tp_index_lookup(kH1, kP), b);
    EXPECT_NE(dir->tpd_tplist, nullptr);
}

// A block linked at a chain's end and unlinked again by its owner, who then
// releases it: the next block of that chain is linked where readers find
// it, never onto the released one.
TEST_F(IndexTest, ABlockLinkedAndReleasedFromOutsideLeavesItsChainSound) {
    tp_iblk *first = tp_index_new(kH1, kP, "", nullptr);
    ASSERT_NE(first, nullptr);
    // Allocated through tp_malloc with the index block kind, because tp_free_iblk will release it
    // and the registry counters include it.
    auto *outside = static_cast<tp_iblk *>(tp_malloc(sizeof(tp_iblk), TP_MKIND_IBLK));
    ASSERT_NE(outside, nullptr);
    std::memset(outside, 0, sizeof *outside);
    // The same id address as the first block puts this one on the same chain, so linking it behind
    // that block is its proper place.
    outside->tpi_id = kP;
    outside->tpi_handle = kH2;
    {
        RegistryLock lock;
        first->tpi_next = outside;
    }
    EXPECT_EQ(tp_index_new(kH2, kP, "", nullptr), outside) << "found on its chain";
    {
        RegistryLock lock;
        // The order matters: tp_free_iblk refuses a block that is still on its chain.
        first->tpi_next = nullptr;
        tp_free_iblk(outside);
    }
    tp_iblk *next = tp_index_new(kH1 + 7, kP, "", nullptr);
    ASSERT_NE(next, nullptr);
    // The new block must be placed by following the links as they stand now. A remembered end of
    // the chain would still name the released block, and the new one would be lost to readers.
    EXPECT_EQ(first->tpi_next, next) << "linked onto the released block";
    EXPECT_EQ(tp_index_lookup(kH1 + 7, kP), next);
}

// A caller without tpr_lock (a process tearing its registry down) gets what
// it releases released: the releasers take the lock and give it back.
TEST_F(IndexTest, ReleasersWorkWithoutTheLock) {
    const int32_t blocks = tp_root.tpr_nblocks, bytes = tp_root.tpr_nbytes;
    auto *lone = static_cast<tp_iblk *>(tp_malloc(sizeof(tp_iblk), TP_MKIND_IBLK));
    ASSERT_NE(lone, nullptr);
    std::memset(lone, 0, sizeof *lone);  // never linked
    tp_free_iblk(lone);
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);

    ASSERT_NE(tp_index_new(kH1, kP, "", nullptr), nullptr);
    tp_tpdir *dir = tp_root.tpr_tpdirs;
    // The index goes first because its block names the directory; then the directory leaves the
    // list. Only after both steps does tp_free_autodir agree to release it.
    EXPECT_EQ(tp_index_free(), 0);
    tp_root.tpr_tpdirs = dir->tpd_next;  // off the list: nothing reaches it now
    tp_free_autodir(dir);
    // tp_free_autodir gives back the entries and leaves the record itself, with a null tplist, for
    // tp_free_direntry. The reverse order would read a released record.
    EXPECT_EQ(dir->tpd_tplist, nullptr);
    tp_free_direntry(dir);
    EXPECT_TRUE(asserts().empty());
    EXPECT_EQ(tp_root.tpr_nblocks, blocks);
    EXPECT_EQ(tp_root.tpr_nbytes, bytes);
    // A result of 0 means that this call took the mutex, so it has to be unlocked again right
    // after.
    ASSERT_EQ(pthread_mutex_trylock(&tp_root.tpr_lock), 0) << "the lock was given back";
    pthread_mutex_unlock(&tp_root.tpr_lock);
}

TEST_F(IndexTest, BrokenLinksAreReportedAndReleaseGoesOn) {
    tp_actparms *req = make_request(kH1, "p");
    tp_iblk *b = tp_index_new(kH1, kP, "", nullptr);
    ASSERT_EQ(b->tpi_parms, req);
    b->tpi_parms = nullptr;  // break the back link
    // The request is about to be freed directly, so the list head is cleared first and no longer
    // leads to it.
    tp_root.tpr_active = nullptr;
    tp_actparms_free(req);
    EXPECT_TRUE(asserted("idx->tpi_parms == pblk"));

    tp_actparms *stray = make_request(kH1, "q");
    // Now the other half is broken: the block names a request that still waits and has no
    // ap_index. tp_index_free reports the mismatch and must not free the request, which is read
    // again below.
    b->tpi_parms = stray;  // the request does not point back
    tp_index_free();
    EXPECT_TRUE(asserted("pblk->ap_index == iblk"));
    EXPECT_EQ(stray->ap_index, nullptr);
}

TEST_F(IndexTest, ArgumentsMissingForTheReleasers) {
    tp_actparms_free(nullptr);
    tp_free_iblk(nullptr);
    EXPECT_EQ(tp_actparms_listfree(kH1, nullptr), 0);
    EXPECT_EQ(tp_index_lookup(kH1, nullptr), nullptr);
    EXPECT_EQ(tp_index_new(kH1, kP, nullptr, nullptr), nullptr);
    EXPECT_EQ(tp_index_match(kH1, nullptr), nullptr);
    tp_free_autodir(nullptr);
    // This directory exists but holds actions, so the refusal comes from the type check, not from
    // the null check of the call before.
    tp_free_autodir(tp_root.tpr_actdirs);
    // Eight calls, eight reports, in call order; a call added above needs its text at the same
    // place here.
    const std::vector<std::string> want = {
        "pblk",  "iblk",   "head",  "tpid",
        "actid", "tplist", "tpdir", "tpdir->tpd_dirtype == TP_DIR_TPAUTO"};
    EXPECT_EQ(asserts(), want);
}

}  // namespace
}  // namespace regtest
