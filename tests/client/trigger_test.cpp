// The trigger path: the delay/count/repeat schedules, removal of completed
// requests, late action resolution, the event-log entry of each firing and
// its selector, the fabric-state handle conversion, and what an action is
// called with.
#include "client_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace clienttest;

namespace {

// Every test starts with the list below and record_table registered under kH. A test arms a
// request, passes a call site through testpoint and then inspects the return value (1 when the
// request fired), what the action saw, and the index block and request lists.
class TriggerTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        register_h(list, record_table);
    }
    // The second column is the default action, and the entries differ in how far it binds a
    // request: a full name, a pattern within one prefix, a pattern open to all, or an empty text.
    // LateActionResolution depends on these differences.
    static inline tp_listblk list[] = {
        {"sched", "T:record", "schedules"},
        {"slow", "TP:sleepms", nullptr},
        {"anyfss", "FSS:*", nullptr},
        {"any", "*", nullptr},
        {"nodflt", "", nullptr},
        {nullptr, nullptr, nullptr},
    };
};

// Call sites: one id text per test point, each at its own fixed address.
const char kSched[] = "sched";
const char kSlow[] = "slow";
const char kAnyFss[] = "anyfss";
const char kAny[] = "any";
const char kNoDflt[] = "nodflt";
const char kNoAct[] = "no:act";  // names no action of the handle

}  // namespace

TEST_F(TriggerTest, Schedules) {
    // d hits pass, the next c fire, and that cycle runs r more times, or without end when r is -1.
    // For 1,2,1 the cycle 011 runs twice, giving 011011, and the request is then removed, so the
    // seventh hit gives 0. Finite schedules carry at least one such extra hit to show that nothing
    // fires after completion.
    struct Case {
        int32_t d, c, r;
        const char *fires;  // one character per hit: '1' fired, '0' not
        bool removed;
    } cases[] = {
        {0, 1, 0, "10", true},           {2, 1, 0, "0010", true},    {1, 1, 2, "01010100", true},
        {0, 2, -1, "1111111111", false}, {1, 2, 1, "0110110", true}, {0, 3, 0, "1110", true},
        {2, 1, -1, "001001001", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.d << "," << c.c << "," << c.r);
        // The hit and trigger counts below are compared with this case alone, so the registry is
        // emptied and the list and table are filed again.
        release_all();
        seen = Seen{};
        register_h(list, record_table);
        arm(kH, "sched", "T:record", c.d, c.c, c.r);
        std::string got;
        for (size_t i = 0; i < std::strlen(c.fires); ++i)
            got += testpoint(kH, kSched, "T:record", nullptr) ? '1' : '0';
        EXPECT_EQ(got, c.fires);
        const int32_t fired = static_cast<int32_t>(std::count(got.begin(), got.end(), '1'));
        EXPECT_EQ(seen.calls, fired);
        EXPECT_EQ(trigs(kSched, kH), fired);
        // Hits count every pass, fired or not, while the trigger count above follows the firings
        // alone.
        EXPECT_EQ(hits(kSched, kH), static_cast<int32_t>(got.size()));
        EXPECT_EQ(tp_root.tpr_active == nullptr, c.removed);
        // Removal has to clear the block's pointer as well as the active list, or the next hit
        // would reach a request that is gone.
        EXPECT_EQ(tp_index_lookup(kH, kSched)->tpi_parms == nullptr, c.removed);
    }
}

TEST_F(TriggerTest, CompletedRequestIsRemovedAndTraced) {
    // With 0,1,0 the first hit both fires and completes the request, so the second already finds
    // the test point inactive.
    arm(kH, "sched", "", 0, 1, 0);
    ruved::detail::set_dbg_level(4);
    EXPECT_EQ(testpoint(kH, kSched, "T:record", nullptr), 1);
    EXPECT_TRUE(traced("request completed, remove sched req"));
    EXPECT_EQ(testpoint(kH, kSched, "T:record", nullptr), 0);
    EXPECT_TRUE(traced("inactive testpoint sched"));
    EXPECT_EQ(tp_root.tpr_active, nullptr);
}

TEST_F(TriggerTest, UnregisteredPointIsFiledOnFirstHit) {
    static const char kNew[] = "brand:new";
    // Nothing is armed, so the hit returns 0, yet it still creates the index block and files a
    // list block for the unknown id.
    EXPECT_EQ(testpoint(kH, kNew, "TP:verify", nullptr), 0);
    const tp_iblk *b = tp_index_lookup(kH, kNew);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hits(kNew, kH), 1);
    ASSERT_NE(b->tpi_tpdir, nullptr);
    // Pointers are compared here: the filed entry refers to the call site's own text, which
    // therefore has to outlive it.
    EXPECT_EQ(b->tpi_tpdir->tpl_id, kNew);
    EXPECT_STREQ(b->tpi_tpdir->tpl_desc, " ");
    // The block's default action comes from the action id given at the call site.
    EXPECT_STREQ(b->tpi_action->tpa_name, "TP:verify");
    EXPECT_EQ(b->tpi_parms, nullptr);
}

TEST_F(TriggerTest, SameTextAtAnotherAddressIsAnotherCallSite) {
    // Two named arrays are sure to have different addresses, whereas equal string literals could
    // be merged into one.
    static const char a1[] = "sched";
    static const char a2[] = "sched";
    arm(kH, "sched", "T:record", 0, 1, -1);
    EXPECT_EQ(testpoint(kH, a1, "T:record", nullptr), 1);
    EXPECT_EQ(testpoint(kH, a2, "T:record", nullptr), 0) << "the request went to the first site";
    EXPECT_NE(tp_index_lookup(kH, a1), tp_index_lookup(kH, a2));
    // The index has a block per address, but both blocks share the one list block filed for the
    // text.
    EXPECT_EQ(tp_index_lookup(kH, a1)->tpi_tpdir, tp_index_lookup(kH, a2)->tpi_tpdir);
}

TEST_F(TriggerTest, ActionGetsCallersArgumentsAndRequestsCopies) {
    // The request names T:record and the call site call:act. The request decides which function
    // runs, and the action is still told the call site's id.
    arm(kH, "sched", "T:record", 0, 1, 0, {"one", "two"});
    int token = 0;
    EXPECT_EQ(testpoint(kH, kSched, "call:act", &token), 1);
    EXPECT_EQ(seen.handle, kH);
    EXPECT_EQ(seen.tpid, kSched);
    EXPECT_STREQ(seen.actid, "call:act") << "the caller's action id, not the request's";
    EXPECT_EQ(seen.actarg, &token);
    EXPECT_EQ(seen.args, (std::vector<std::string>{"one", "two"}));
}

TEST_F(TriggerTest, EventLogEntryAndSelector) {
    const tp_actblk *raslog = &ruved::detail::tp_builtin_actions[5];
    // The cases run in order on a selector that persists between hits. The first leaves it
    // untouched; 7 and an empty argument list both bring back the first event id after 3 has
    // switched entries off.
    struct Case {
        std::vector<const char *> args;  // for TP:raslog; nothing when empty and !set
        bool set;
        uint32_t evid;  // 0: no entry
    } cases[] = {
        {{}, false, 0x10410033u}, {{"1"}, true, 0x10410034u}, {{"2"}, true, 0x10410035u},
        {{"3"}, true, 0},         {{"7"}, true, 0x10410033u}, {{}, true, 0x10410033u},
    };
    // Repeat -1 keeps the request alive through all the cases, and its single argument is the
    // argc=1 in the expected text.
    arm(kH, "sched", "T:record", 0, 1, -1, {"arg"});
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.args.empty() ? "(none)" : c.args[0]));
        // The action function is called directly, so setting the selector needs no request of its
        // own.
        if (c.set)
            raslog->tpa_func(kH, "x", "y", nullptr, static_cast<int32_t>(c.args.size()),
                             const_cast<char **>(c.args.data()));
        const int before = tvo_host_rasevt_count();
        EXPECT_EQ(testpoint(kH, kSched, "T:record", reinterpret_cast<void *>(0x10)), 1);
        EXPECT_EQ(seen.calls, ++n) << "the action runs with or without an entry";
        if (c.evid == 0) {
            EXPECT_EQ(tvo_host_rasevt_count(), before);
            continue;
        }
        ASSERT_EQ(tvo_host_rasevt_count(), before + 1);
        const tvo_rasevt_entry e = events().back();
        EXPECT_EQ(e.evid, c.evid);
        EXPECT_STREQ(e.file, "tp_client");
        EXPECT_STREQ(e.function, "testpoint");
        EXPECT_STREQ(e.product, "TVO");
        EXPECT_GT(e.line, 0);
        EXPECT_EQ(e.w1, 0);
        EXPECT_EQ(e.w2, 0);
        char want[128];
        std::snprintf(want, sizeof want, "trig TP=sched act=T:record actarg=%p argc=1",
                      reinterpret_cast<void *>(0x10));
        EXPECT_STREQ(e.text, want);
    }
}

// A request attached without an action, at a call site whose action id names
// none (so the index block has no default either), is resolved when it fires.
TEST_F(TriggerTest, LateActionResolution) {
    // The list block's default limits what a request may resolve to. Under slow, an empty request
    // takes TP:sleepms and the short form TP:sl completes to it, but TP:verify does not match and
    // ends at the null action. Under the pattern FSS:*, FSS:failn completes to FSS:failnow. An
    // empty request under * has no single action to take.
    struct Case {
        const char *site;
        const char *tpid;
        const char *requested;
        const char *resolved;
    } cases[] = {
        {kSlow, "slow", "", "TP:sleepms"},
        {kSlow, "slow", "TP:verify", "null_action"},
        {kSlow, "slow", "TP:sl", "TP:sleepms"},
        {kAnyFss, "anyfss", "FSS:failn", "FSS:failnow"},
        {kAnyFss, "anyfss", "TP:verify", "null_action"},
        {kAny, "any", "TP:tptrace", "TP:tptrace"},
        {kAny, "any", "", "null_action"},
        {kNoDflt, "nodflt", "TP:verify", "null_action"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tpid << " requests '" << c.requested << "'");
        tp_actparms *p;
        {
            // Requests of the previous case are freed, but index blocks stay, so a site used again
            // takes the branch for a known block below.
            ruved::detail::RegistryLock lock;
            tp_actparms_freelists(TP_HNDL_ALL);
        }
        // Arguments that keep each resolved action harmless when it runs.
        p = arm(kH, c.tpid, "", 0, 1, -1, {"6"});
        // The id is written into the request after arming, and ap_action is cleared, so the lookup
        // is left to testpoint.
        std::strncpy(p->ap_actid, c.requested, sizeof p->ap_actid - 1);
        p->ap_action = nullptr;
        if (tp_iblk *b = tp_index_lookup(kH, c.site)) {
            // Already seen: attach directly, as activation does for a known site.
            ruved::detail::RegistryLock lock;
            // p is the newest request and thus the head of the waiting list, so unlinking it is a
            // single assignment. It must be linked both ways, block to request and request to
            // block and list block, before the hit.
            tp_root.tpr_wait = p->ap_next;
            p->ap_next = tp_root.tpr_active;
            tp_root.tpr_active = p;
            p->ap_index = b;
            b->tpi_parms = p;
            p->ap_tpdir = b->tpi_tpdir;
        }
        EXPECT_EQ(testpoint(kH, c.site, kNoAct, reinterpret_cast<void *>(16)), 1);
        ASSERT_NE(p->ap_action, nullptr);
        EXPECT_STREQ(p->ap_action->tpa_name, c.resolved);
        // One case resolves to FSS:failnow and runs it; the argument must have kept it from
        // rebooting.
        EXPECT_EQ(tvo_host_reboot_count(), 0);
    }
}

TEST_F(TriggerTest, BlockWithoutListBlockResolvesToTheNullAction) {
    // The delay of 1 makes the first hit attach the request without firing, which leaves ap_action
    // unresolved while the list block is taken away.
    tp_actparms *p = arm(kH, "slow", "", 1, 1, -1);
    EXPECT_EQ(testpoint(kH, kSlow, kNoAct, nullptr), 0);  // attached, in its delay
    tp_iblk *b = tp_index_lookup(kH, kSlow);
    ASSERT_EQ(b->tpi_parms, p);
    ASSERT_EQ(p->ap_action, nullptr);
    tp_listblk *lstblk = b->tpi_tpdir;
    b->tpi_tpdir = nullptr;
    tvo_host_assert_clear();
    EXPECT_EQ(testpoint(kH, kSlow, kNoAct, nullptr), 1);
    // Put back before the checks, so the index block is whole again for whatever uses it next.
    b->tpi_tpdir = lstblk;
    EXPECT_TRUE(regtest::asserted("lstblk"));
    EXPECT_EQ(p->ap_action, ruved::detail::null_action()) << "not the default TP:sleepms";
}

TEST_F(TriggerTest, CompletingOneRequestRemovesExactlyThatOne) {
    static const char kA[] = "a";
    static const char kAX[] = "a:x";
    // The two ids share a prefix, and the request that completes sits second in the active list.
    // Removal by a loose id match, or of the list's head, would take the request of a instead.
    arm(kH, "a:x", "T:record", 1, 1, 0);
    EXPECT_EQ(testpoint(kH, kAX, "T:record", nullptr), 0);  // attached, in its delay
    arm(kH, "a", "T:record", 0, 1, -1);
    EXPECT_EQ(testpoint(kH, kA, "T:record", nullptr), 1);
    tp_actparms *pa = tp_root.tpr_active;
    ASSERT_NE(pa, nullptr);
    ASSERT_STREQ(pa->ap_id, "a");
    ASSERT_NE(pa->ap_next, nullptr) << "the request of 'a' is ahead of that of 'a:x'";
    // The delay was used up by the first hit, so this one fires and completes the request; that of
    // a repeats without end and must stay.
    EXPECT_EQ(testpoint(kH, kAX, "T:record", nullptr), 1);
    EXPECT_EQ(tp_root.tpr_active, pa);
    EXPECT_EQ(pa->ap_next, nullptr);
    EXPECT_EQ(tp_index_lookup(kH, kA)->tpi_parms, pa);
    EXPECT_EQ(tp_index_lookup(kH, kAX)->tpi_parms, nullptr);
}

TEST_F(TriggerTest, FabricStateHandleIsConverted) {
    const uint32_t fss = 0x42;
    const uint32_t said = fss_answer(fss).said;
    tp_tgtrec rec{};
    tp_regdesc desc{fss, nullptr, record_table, &rec};
    ASSERT_EQ(tp_register(&desc), 0);
    static const char kF[] = "fss:site";
    // The request is armed under the target handle, while the call site passes the fabric-state
    // handle; they meet only if testpoint converts before its lookup.
    arm(said, "fss:site", "T:record", 0, 1, 0);
    const int calls = tvo_host_fssd_calls();
    EXPECT_EQ(testpoint(fss, kF, "T:record", nullptr), 1);
    // One hit costs exactly one query for the conversion.
    EXPECT_EQ(tvo_host_fssd_calls(), calls + 1);
    EXPECT_EQ(seen.handle, said) << "the action gets the converted handle";
    EXPECT_NE(tp_index_lookup(said, kF), nullptr);
    EXPECT_EQ(tp_index_lookup(fss, kF), nullptr);
}

TEST_F(TriggerTest, NullIdIsRefused) {
    tvo_host_assert_clear();
    EXPECT_EQ(testpoint(kH, nullptr, "x", nullptr), 0);
    EXPECT_TRUE(regtest::asserted("tpid"));
    // The refusal comes before any index block is made.
    EXPECT_EQ(regtest::index_blocks(), 0);
}

TEST_F(TriggerTest, OutOfMemoryForIndexBlockCountsNothing) {
    static const char kM[] = "mem:site";
    // With 0 the very first allocation fails; -1 below ends the failures.
    ruved::detail::set_alloc_fail_after(0);
    EXPECT_EQ(testpoint(kH, kM, "T:record", nullptr), 0);
    ruved::detail::set_alloc_fail_after(-1);
    EXPECT_EQ(tp_index_lookup(kH, kM), nullptr);
    EXPECT_EQ(testpoint(kH, kM, "T:record", nullptr), 0) << "the next hit tries again";
    // The failed hit left no block to count in, so the count starts with the second hit: 1, not 2.
    EXPECT_EQ(hits(kM, kH), 1);
}
