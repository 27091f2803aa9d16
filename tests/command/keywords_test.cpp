// Keyword tables, keyword matching in both directions and tp_dotrace.
#include "cmd_test_base.h"

namespace cmdtest {
namespace {

// Pins down how command words become codes, how codes become words again, and which debug level a
// command block's flags select. The table test fixes the rows that the matching and naming tests
// rely on. The assertion log and the debug level are shared state, so a test that reads them sets
// or clears them first.
struct Row {
    int32_t code;
    const char *keyword;
};

void expect_table(const tp_cmdtab *table, const std::vector<Row> &rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].code, rows[i].code);
        if (rows[i].keyword == nullptr)
            EXPECT_EQ(table[i].keyword, nullptr);
        else
            EXPECT_STREQ(table[i].keyword, rows[i].keyword);
    }
}

TEST(Keywords, TablesHoldTheirRowsInOrderWithTheNoMatchEndRow) {
    // The end row repeats the code of max, so 5 is the answer both for that word and for text that
    // matches nothing.
    expect_table(tp_cmdtable, {{0, "notused"},
                               {1, "activate"},
                               {1, "set"},
                               {2, "enable"},
                               {3, "disable"},
                               {4, "show"},
                               {5, "max"},
                               {5, nullptr}});
    expect_table(tp_scmdtable, {{0, "notused"},
                                {1, "all"},
                                {4, "index"},
                                {3, "points"},
                                {3, "list"},
                                {2, "requests"},
                                {5, "actions"},
                                {7, "targets"},
                                {8, "max"},
                                {8, nullptr}});
}

TEST(Keywords, CommandLeadingPartsMatchOnlyWhenUnambiguous) {
    // "s" begins both set and show, whose codes 1 and 4 differ, so it gives 5, while "se" leaves
    // only set. "activates" is longer than its keyword and so no leading part of it, and "Show"
    // fails on its capital.
    const std::vector<std::pair<const char *, int32_t>> cases = {
        {"s", 5}, {"se", 1}, {"sh", 4}, {"a", 1}, {"activ", 1}, {"activate", 1}, {"activates", 5},
        {"d", 3}, {"e", 2},  {"n", 0},  {"m", 5}, {"Show", 5},  {"set", 1},      {"x", 5},
    };
    for (const auto &[text, code] : cases) EXPECT_EQ(tp_cmd_match(text), code) << text;
}

TEST(Keywords, EmptyOrNullCommandIsReportedAndMatchesNothing) {
    clear_asserts();
    EXPECT_EQ(tp_cmd_match(""), TP_CMD_MAX);
    EXPECT_EQ(tp_cmd_match(nullptr), TP_CMD_MAX);
    EXPECT_EQ(asserts(), (std::vector<std::string>{"cmd && strlen(cmd)", "cmd && strlen(cmd)"}));
}

TEST(Keywords, SubCommandLeadingParts) {
    clear_asserts();
    // "a" could be all (1) or actions (5) and gives 8; one more letter settles it.
    const std::vector<std::pair<const char *, int32_t>> cases = {
        {"a", 8}, {"al", 1}, {"ac", 5}, {"p", 3}, {"l", 3}, {"list", 3}, {"r", 2},
        {"i", 4}, {"t", 7},  {"n", 0},  {"x", 8}, {"", 8},  {"m", 8},    {"alls", 8},
    };
    for (const auto &[text, code] : cases)
        EXPECT_EQ(tp_scmd_match(text), code) << '"' << text << '"';
    EXPECT_EQ(tp_scmd_match(nullptr), TP_SCMD_MAX);
    EXPECT_TRUE(asserts().empty()) << "sub-command matching reports nothing";
}

TEST(Keywords, CodesNameTheFirstRowCarryingThem) {
    // Code 1 stands on both activate and set, and the earlier row wins. Codes 0 and 5 have rows
    // too, yet get the placeholder name.
    const std::vector<std::pair<int32_t, const char *>> cmds = {
        {0, "<none>"}, {1, "activate"}, {2, "enable"},  {3, "disable"},
        {4, "show"},   {5, "<none>"},   {-1, "<none>"}, {99, "<none>"},
    };
    for (const auto &[code, name] : cmds) EXPECT_STREQ(tp_cmdname(code), name) << code;
    const std::vector<std::pair<int32_t, const char *>> scmds = {
        {0, "<none>"},  {1, "all"},    {2, "requests"}, {3, "points"}, {4, "index"},
        {5, "actions"}, {6, "<none>"}, {7, "targets"},  {8, "<none>"}, {-1, "<none>"},
    };
    for (const auto &[code, name] : scmds) EXPECT_STREQ(tp_scmdname(code), name) << code;
}

TEST(Keywords, DotraceTakesTheLowNibbleUpToNine) {
    // 0x25 & 0x0F is 5 and becomes the level; 0x0A is 10, above nine, so the level set beforehand
    // stays at 3.
    const std::vector<std::pair<uint32_t, int32_t>> cases = {
        {0x25, 5}, {0x0A, 3}, {0x10, 0}, {0x09, 9}, {0x0F, 3}, {0xFFFFFFF1u, 1},
    };
    for (const auto &[flags, level] : cases) {
        // Set anew for each case: otherwise 0x0A would find the 5 left by 0x25, and the expected 3
        // could not stand for an untouched level.
        ruved::detail::set_dbg_level(3);
        tp_cmdblk b{};
        b.tpc_flags = flags;
        tp_dotrace(&b);
        EXPECT_EQ(tp_dbglevel, level) << std::hex << flags;
    }
    ruved::detail::set_dbg_level(6);
    clear_asserts();
    tp_dotrace(nullptr);
    EXPECT_EQ(tp_dbglevel, 6);
    EXPECT_EQ(asserts(), std::vector<std::string>{"cmdblk"});
}

}  // namespace
}  // namespace cmdtest
