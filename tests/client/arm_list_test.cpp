// The start-up arming grammar: what each good entry reads as (shown in its
// canonical form, which reads back the same), what each bad entry is told,
// and how a text of several entries is numbered, commented and read on past
// a bad entry.
#include "client/arm_list.h"

#include <gtest/gtest.h>

#include <string>

using ruved::detail::ArmEntry;
using ruved::detail::ArmList;
using ruved::detail::format_arm_entry;
using ruved::detail::parse_arm_list;

namespace {

// Feeds arming texts to parse_arm_list and checks the entries and errors that come back in one
// ArmList. A good entry goes through format_arm_entry and is parsed again, so the parser and the
// formatter are held to the same grammar. Bad entries must leave nothing but an error, and a mixed
// text shows that entries and errors share one numbering. Each test builds its own texts and
// results, so their order does not matter.
TEST(ArmList, GoodEntries) {
    struct Case {
        const char *text;
        // Defaults and empty parentheses vanish here: "PM:x(),count=1,delay=0,repeat=0" becomes
        // "PM:x". Options come out in a fixed order, so seed before chance is written back as
        // chance before seed.
        const char *canonical;
        const char *command;  // action id and argument words the command carries
    } cases[] = {
        {"port:poll=TP:sleepms", "port:poll=TP:sleepms", "TP:sleepms"},
        {" port:poll = TP:sleepms ( 300 ) ", "port:poll=TP:sleepms(300)", "TP:sleepms 300"},
        {"p=PM:x(1,2,-3),delay=20,count=2,repeat=-1", "p=PM:x(1,2,-3),delay=20,count=2,repeat=-1",
         "PM:x 1 2 -3"},
        {"p=PM:x(),count=1,delay=0,repeat=0", "p=PM:x", "PM:x"},
        {"p=PM:x , target = portmgr0:main", "p=PM:x,target=portmgr0:main", "PM:x"},
        {"p=TP:sleepms(5),chance=0.25,seed=42", "p=TP:sleepms(5),chance=0.25,seed=42",
         "TP:chance 0.25 42 TP:sleepms 5"},
        {"p=X:y,seed=18446744073709551615,chance=1", "p=X:y,chance=1,seed=18446744073709551615",
         "TP:chance 1 18446744073709551615 X:y"},
        {"p=X:y,chance=.5", "p=X:y,chance=.5", "TP:chance .5 0 X:y"},
        {"tp_command_dbg:=TP:verify(7)", "tp_command_dbg:=TP:verify(7)", "TP:verify 7"},
        {"a:*=FSS:fail*", "a:*=FSS:fail*", "FSS:fail*"},
        {"p=X:y,delay=2147483647", "p=X:y,delay=2147483647", "X:y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const ArmList s = parse_arm_list(c.text);
        // The reason is read only when the assertion fails, so errors[0] is not touched on an
        // empty list.
        ASSERT_TRUE(s.errors.empty()) << s.errors[0].reason;
        ASSERT_EQ(s.entries.size(), 1u);
        const ArmEntry &e = s.entries[0];
        EXPECT_EQ(format_arm_entry(e), c.canonical);
        // With chance set, the command's action is TP:chance and the real action moves into its
        // arguments: "TP:sleepms(5),chance=0.25,seed=42" gives "TP:chance 0.25 42 TP:sleepms 5".
        // Without a seed, 0 fills that position.
        std::string command = e.command_action();
        for (const std::string &w : e.command_args()) command += " " + w;
        EXPECT_EQ(command, c.command);
        const ArmList again = parse_arm_list(format_arm_entry(e));
        ASSERT_EQ(again.entries.size(), 1u);
        EXPECT_EQ(again.entries[0], e);
    }
}

// Several rows sit just past a limit, such as delay 2147483648 and 17 arguments. In the last row
// the words would take only 56 characters with a one-digit seed but 75 with a 20-digit one, so the
// entry is refused before a seed is known.
TEST(ArmList, BadEntries) {
    struct Case {
        const char *text;
        const char *reason;  // the start of what the entry is told
    } cases[] = {
        {"port:poll", "no '='"},
        {"=TP:sleepms", "the point is not"},
        {"port poll=TP:sleepms", "the point is not"},
        {"0123456789012345678901234567890123=X:y", "the point is not"},
        {"p=", "the action is not"},
        {"p=TP:sleep ms", "the action is not"},
        {"p=X:y(1", "no ')'"},
        {"p=X:y(1,,2)", "an argument that is empty"},
        {"p=X:y(1 2)", "an argument that is empty"},
        {"p=X:y(\xc3\xa9)",
         "an argument that is empty, or holds a blank, one of ,;()# or a "
         "character that is not printable ASCII"},
        {"p=X:y(a(b)", "an argument that is empty"},
        {"p=X:y(1)x", "text after ')'"},
        {"p=X:y,", "an empty option"},
        {"p=X:y,delay", "an option without '='"},
        {"p=X:y,times=3", "an unknown option"},
        {"p=X:y,count=2,count=3", "an option given twice"},
        {"p=X:y,delay=-1", "delay is not"},
        {"p=X:y,delay=+1", "delay is not"},
        {"p=X:y,delay=2147483648", "delay is not a whole number from 0 to 2147483647"},
        {"p=X:y,count=0", "count is not a whole number from 1 to 2147483647"},
        {"p=X:y,count=1x", "count is not"},
        {"p=X:y,repeat=-2", "repeat is not a whole number from -1 to 2147483647"},
        {"p=X:y,target=a b", "target is not"},
        {"p=X:y,chance=1.5", "chance is not"},
        {"p=X:y,chance=-0.5", "chance is not"},
        {"p=X:y,chance=0.1234567891", "chance is not"},
        {"p=X:y,chance=0.5,seed=-1", "seed is not"},
        {"p=X:y,chance=0.5,seed=18446744073709551616", "seed is not"},
        {"p=X:y,seed=3", "seed= without chance="},
        {"p=X:y(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17)", "more than 16"},
        {"p=X:y(0123456789012345678901234567890123456789,012345678901234567890123)",
         "action arguments longer than 63"},
        // The chance words count, with room for a seed still to be chosen.
        {"p=X:y(0123456789012345678901234567890123456789012345),chance=0.5",
         "action arguments longer than 63"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const ArmList s = parse_arm_list(c.text);
        EXPECT_TRUE(s.entries.empty());
        ASSERT_EQ(s.errors.size(), 1u);
        // A refused entry still uses up its number.
        EXPECT_EQ(s.errors[0].at.number, 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and a row may give just the opening words of the reason.
        EXPECT_EQ(s.errors[0].reason.rfind(c.reason, 0), 0u) << s.errors[0].reason;
    }
}

// Entries are numbered as a reader counts them (blank ones and comments
// left out) and know their line; an entry that cannot be read does not stop
// the others.
TEST(ArmList, SeveralEntriesNumberedAndReadPastErrors) {
    // The ';' inside the comment must not start an entry c, and the carriage return after the
    // trailing comment must not upset d.
    const ArmList s = parse_arm_list(
        "a=X:y ; b=nope(  ;\n"
        "# a comment; c=X:z is part of it\n"
        "\n"
        "d=X:y(1),count=2   # trailing comment\r\n"
        ";;e=X:y,target=t0:x");
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[0].at, (ruved::detail::ArmPlace{1, 1}));
    EXPECT_EQ(s.entries[0].point, "a");
    EXPECT_EQ(s.entries[1].at, (ruved::detail::ArmPlace{3, 4}));
    EXPECT_EQ(format_arm_entry(s.entries[1]), "d=X:y(1),count=2");
    EXPECT_EQ(s.entries[2].at, (ruved::detail::ArmPlace{4, 5}));
    EXPECT_EQ(s.entries[2].target, "t0:x");
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].at, (ruved::detail::ArmPlace{2, 1}));
    // The text is kept without the blanks around it.
    EXPECT_EQ(s.errors[0].text, "b=nope(");
}

TEST(ArmList, EmptyAndOversizedTexts) {
    EXPECT_TRUE(parse_arm_list("").entries.empty());
    EXPECT_TRUE(parse_arm_list(" ;\n# only a comment\n").errors.empty());
    // Semicolons alone make only blank entries, so the one error can come only from the length,
    // one character over the limit.
    const ArmList big = parse_arm_list(std::string(ruved::detail::kArmTextMax + 1, ';'));
    EXPECT_TRUE(big.entries.empty());
    ASSERT_EQ(big.errors.size(), 1u);
    // Number 0 marks an error about the whole text, since entries count from 1.
    EXPECT_EQ(big.errors[0].at.number, 0);
}

}  // namespace
