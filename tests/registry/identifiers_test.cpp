// Identifier character and field rules, and the eight match types.
#include "fixture.h"

namespace regtest {
namespace {

TEST(Identifiers, FieldCountLengthAndValidity) {
    struct Case {
        const char *id;
        int32_t fieldcnt, fieldlen, valid;
    };
    // tp_fieldlen measures the first field: abc:def gives 3, and "ok:bad field" gives 2 although
    // tp_valid_id refuses that id for its second field. It gives -1 for a character that is not
    // allowed and -2 for a star sharing its field with other characters, which still counts as
    // valid.
    const Case cases[] = {
        {"", 1, 0, 1},
        {"a:b:c", 3, 1, 1},
        {"abc:def", 2, 3, 1},
        {"*", 1, 1, 1},
        {"*:x", 2, 1, 1},
        {"a*", 1, -2, 1},
        {"*a", 1, -2, 1},
        {"**", 1, -2, 1},
        {"a b", 1, -1, 0},
        {"a%b", 1, -1, 0},
        {"FSS:*", 2, 3, 1},
        {"x.y-z_9", 1, 7, 1},
        {"ok:bad field", 2, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(tp_fieldcnt(c.id), c.fieldcnt);
        EXPECT_EQ(tp_fieldlen(c.id), c.fieldlen);
        EXPECT_EQ(tp_valid_id(c.id), c.valid);
    }
}

TEST(Match, AllTypes) {
    struct Case {
        int32_t type;
        const char *id1, *id2;
        int32_t want;
    };
    // Results are graded: 0 is no match, 1 a partial one, 2 a full one. In the prefix types "a"
    // against "a:b" scores 2, because a whole field matches and one more follows, while "a"
    // against "abc" scores 1 for ending inside a field. With two more fields, as in "a:b:c", the
    // score is 0.
    const Case cases[] = {
        // field match: id1 is id2 or id2 and one more field
        {TP_MATCH_TPID, "a:b", "a", 2},
        {TP_MATCH_TPID, "a:", "a", 2},
        {TP_MATCH_TPID, "a:b:c", "a", 0},
        {TP_MATCH_TPID, "a", "a:b", 0},
        {TP_MATCH_TPID, "ab", "a", 0},
        {TP_MATCH_TPID, "a:b", "a:b", 2},
        {TP_MATCH_REQ, "a:b", "a", 2},
        {TP_MATCH_REQ, "a:b:c", "a", 0},
        // prefix match: id1 abbreviates id2
        {TP_MATCH_TPPREFIX, "a", "a:b", 2},
        {TP_MATCH_TPPREFIX, "a", "abc", 1},
        {TP_MATCH_TPPREFIX, "a", "ab:c", 1},
        {TP_MATCH_TPPREFIX, "a", "a:b:c", 0},
        {TP_MATCH_TPPREFIX, "ab", "a", 0},
        {TP_MATCH_TPPREFIX, "a", "a", 2},
        {TP_MATCH_TPPREFIX, "b", "abc", 0},
        {TP_MATCH_REQPREFIX, "a", "abc", 1},
        // equality
        {TP_MATCH_EXACT, "TP:verify", "TP:verify", 2},
        {TP_MATCH_EXACT, "TP:ver", "TP:verify", 0},
        {TP_MATCH_EXACT, "", "", 2},
        // prefix within the last field
        {TP_MATCH_ACTPREFIX, "TP:sleep", "TP:sleepms", 1},
        {TP_MATCH_ACTPREFIX, "TP", "TP:verify", 0},
        {TP_MATCH_ACTPREFIX, "", "x", 0},
        {TP_MATCH_ACTPREFIX, "TP:verify", "TP:verify", 2},
        {TP_MATCH_ACTPREFIX, "TP:", "TP:verify", 1},
        {TP_MATCH_ACTPREFIX, "TP:verifyx", "TP:verify", 0},
        // wildcard
        {TP_MATCH_WILD, "*", "x", 2},
        {TP_MATCH_WILD, "*", "", 0},
        {TP_MATCH_WILD, "TP:*", "TP:verify", 1},
        {TP_MATCH_WILD, "TP:*", "TP:", 0},
        {TP_MATCH_WILD, "TP:verify", "TP:verify", 0},
        {TP_MATCH_WILD, "a*", "ab", 0},
        {TP_MATCH_WILD, "F*", "FSS:failnow", 0},
        {TP_MATCH_WILD, "FSS:", "FSS:failnow", 0},
        {TP_MATCH_WILD, "FSS:*", "FSX:failnow", 0},
        {TP_MATCH_WILD, "FSS:*", "FSS:failnow", 1},
        // never
        {TP_MATCH_NONE, "a", "a", 0},
    };
    for (const Case &c : cases) {
        // Rows carry no name, so the trace gives type and both ids to identify a failing one.
        SCOPED_TRACE(testing::Message() << c.type << " '" << c.id1 << "' '" << c.id2 << "'");
        EXPECT_EQ(tp_match(c.type, c.id1, c.id2), c.want);
    }
}

TEST_F(RegistryTest, BadArgumentsAreReportedAndMatchNothing) {
    EXPECT_EQ(tp_match(TP_MATCH_EXACT, nullptr, "a"), 0);
    EXPECT_EQ(tp_match(TP_MATCH_EXACT, "a", nullptr), 0);
    // The ids are equal on purpose: 0 can then come from nothing but the unknown type, here just
    // above the valid range and next just below it.
    EXPECT_EQ(tp_match(8, "a", "a"), 0);
    EXPECT_EQ(tp_match(-1, "a", "a"), 0);
    EXPECT_EQ(tp_valid_id(nullptr), 0);
    // One report for each of the five calls, in call order; the first two name the argument that
    // was null.
    const std::vector<std::string> want = {"id1", "id2", "0 && \"Unknown match type\"",
                                           "0 && \"Unknown match type\"", "id"};
    EXPECT_EQ(asserts(), want);
}

}  // namespace
}  // namespace regtest
