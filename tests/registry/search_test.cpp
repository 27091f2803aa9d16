// Test point, action and request searches: exact and prefix modes,
// ambiguity, handle filtering.
#include "fixture.h"

namespace regtest {
namespace {

// Adds nothing to RegistryTest except a suite name of its own; each test files the entries it
// searches for.
class SearchTest : public RegistryTest {};

TEST_F(SearchTest, ActionPrefixAmongBuiltinLikeTable) {
    file_actions(kH1, builtin_like);
    struct Case {
        const char *actid;
        int32_t mode;
        const char *want;  // null: nothing found
    };
    // An abbreviation counts only if it singles out one name: "TP:sl" leads to TP:sleepms alone,
    // while "TP:" fits TP:sleepms, TP:raslog and TP:verify alike and yields null.
    const Case cases[] = {
        {"TP:", TP_FIND_PREFIX, nullptr},  // ambiguous
        {"TP:sl", TP_FIND_PREFIX, "TP:sleepms"},    {"TP:r", TP_FIND_PREFIX, "TP:raslog"},
        {"TP:verify", TP_FIND_PREFIX, "TP:verify"}, {"TP:verify", TP_FIND_EXACT, "TP:verify"},
        {"TP:ver", TP_FIND_EXACT, nullptr},         {"TP", TP_FIND_PREFIX, nullptr},
        {"FSS:failnow", TP_FIND_EXACT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.actid);
        tp_actblk *a = tp_action_find(kH1, c.actid, c.mode);
        if (c.want == nullptr) {
            EXPECT_EQ(a, nullptr);
        } else {
            // This has to be an ASSERT, because the next line dereferences the result.
            ASSERT_NE(a, nullptr);
            EXPECT_STREQ(a->tpa_name, c.want);
        }
    }
    EXPECT_EQ(tp_action_find(kH2, "TP:verify", TP_FIND_EXACT), nullptr) << "other handle";
}

TEST_F(SearchTest, ActionVisibilityAndDuplicates) {
    // The searches return pointers into these very tables, as the comparisons with &global[0] and
    // &mine[0] show, so the tables are static and outlive the test body.
    static tp_actblk mine[] = {{"APP:slow", noop_action}, {nullptr, nullptr}};
    static tp_actblk global[] = {{"ALL:crash", noop_action}, {nullptr, nullptr}};
    file_actions(kH1, mine);
    file_actions(TP_HNDL_ALL, global);
    // kH2 has filed nothing itself; it sees this action only because the table was filed under
    // TP_HNDL_ALL.
    EXPECT_EQ(tp_action_find(kH2, "ALL:crash", TP_FIND_EXACT), &global[0]);
    EXPECT_EQ(tp_action_find(kH2, "APP:slow", TP_FIND_EXACT), nullptr);
    EXPECT_EQ(tp_action_find(kH1, "APP:sl", TP_FIND_PREFIX), &mine[0]);

    // The same table filed twice for one handle: a full match still wins,
    // an abbreviation reaches the name twice and is ambiguous.
    file_actions(kH1, mine);
    EXPECT_NE(tp_action_find(kH1, "APP:slow", TP_FIND_PREFIX), nullptr);
    EXPECT_EQ(tp_action_find(kH1, "APP:sl", TP_FIND_PREFIX), nullptr);

    // A mode that is neither exact nor prefix gives null even for a name that is present, and
    // leaves an assertion text behind.
    EXPECT_EQ(tp_action_find(kH1, "APP:slow", 0), nullptr);
    EXPECT_TRUE(asserted("!\"invalid match request type\""));
}

TEST_F(SearchTest, TestPointExactAndPrefix) {
    tp_listblk *abc = file_tp(kH1, "abc");
    tp_listblk *abd = file_tp(kH1, "abd");
    tp_listblk *abx = file_tp(kH1, "ab:x");
    tp_listblk *q = file_tp(kH1, "q");
    file_tp(kH2, "zz");
    struct Case {
        const char *tpid;
        int32_t mode;
        tp_listblk *want;
    };
    // In prefix mode an id that ends where a field of the registered id ends is a full match, so
    // "ab" takes "ab:x" although "abc" and "abd" also start with it. In exact mode the searched id
    // may have one more field than the registered one but not fewer: "q:sub" finds "q", while "ab"
    // does not find "ab:x".
    const Case cases[] = {
        {"ab", TP_FIND_PREFIX, abx},  // partials before it, then the full match
        {"abc", TP_FIND_EXACT, abc},    {"abd", TP_FIND_PREFIX, abd},
        {"a", TP_FIND_PREFIX, nullptr},  // three partial matches
        {"q:sub", TP_FIND_EXACT, q},     // one more field than the registered id
        {"q", TP_FIND_EXACT, q},        {"zz", TP_FIND_EXACT, nullptr},  // another handle's
        {"ab:x:y", TP_FIND_EXACT, abx},  // the registered id and one more field
        {"ab", TP_FIND_EXACT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tpid);
        EXPECT_EQ(tp_tpid_find(kH1, c.tpid, c.mode), c.want);
    }
    EXPECT_EQ(tp_tpid_find(kH1, "ab", 7), nullptr);
    EXPECT_TRUE(asserted("0 && \"Unknown mtype for find_tpid\""));
}

TEST_F(SearchTest, SinglePartialTestPointIsFound) {
    tp_listblk *lb = file_tp(kH1, "linkdown:port");
    // A lone partial match is enough in prefix mode, here even one that stops inside the first
    // field.
    EXPECT_EQ(tp_tpid_find(kH1, "link", TP_FIND_PREFIX), lb);
    EXPECT_EQ(tp_tpid_find(kH1, "link", TP_FIND_EXACT), nullptr);
}

TEST_F(SearchTest, RequestListGetUnlinksTheFirstMatch) {
    tp_actparms *a = make_request(kH1, "alpha");
    tp_actparms *b = make_request(kH2, "alpha");
    tp_actparms *c = make_request(kH1, "beta:x");
    // list order: c, b, a
    EXPECT_EQ(tp_actparms_listget(kH1, &tp_root.tpr_wait, "beta", TP_LIST_EXACT), nullptr);
    // An unknown mode gives null here as well, but unlike the other two searches it records no
    // assertion, as the complete list at the end shows.
    EXPECT_EQ(tp_actparms_listget(kH1, &tp_root.tpr_wait, "alpha", 5), nullptr);
    // The request b has the same id and stands before a in the list, so this also shows that it is
    // passed over for its handle. The extra field "y" does not prevent the match.
    EXPECT_EQ(tp_actparms_listget(kH1, &tp_root.tpr_wait, "alpha:y", TP_LIST_EXACT), a);
    // The link is cleared on removal, so the request no longer points into the list, and the
    // caller now has to free it.
    EXPECT_EQ(a->ap_next, nullptr);
    EXPECT_EQ(list_len(tp_root.tpr_wait), 2);
    tp_actparms_free(a);
    EXPECT_EQ(tp_actparms_listget(kH1, &tp_root.tpr_wait, "be", TP_LIST_PREFIX), c);
    tp_actparms_free(c);
    // c was the head, so taking it out must also have moved tpr_wait on to b.
    EXPECT_EQ(tp_root.tpr_wait, b);
    EXPECT_EQ(tp_actparms_listget(kH1, nullptr, "x", TP_LIST_EXACT), nullptr);
    EXPECT_EQ(tp_actparms_listget(kH1, &tp_root.tpr_wait, nullptr, TP_LIST_EXACT), nullptr);
    // These are all the assertions of the test in order: the null list head first, then the null
    // id. An ordinary miss adds none.
    const std::vector<std::string> want = {"head", "tpid"};
    EXPECT_EQ(asserts(), want);
}

}  // namespace
}  // namespace regtest
