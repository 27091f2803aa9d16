// The support layer the tools share: numbers read whole with their range,
// the JSON writer (checked by parsing what it writes, every byte value
// included), the command line (options among the words, "--", errors as
// a line or a JSON document) and the library's prints kept off a tool's
// output.
#include "be_words.h"
#include "command_line.h"
#include "json_writer.h"
#include "number_arg.h"
#include "terminal_text.h"
#include "tool_json.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using tooltest::json;

TEST(ToolNumber, ReadsTheWholeWordInItsRange) {
    // The two failures are kept apart: a well-formed number outside lo to hi is out of range,
    // anything else is not a number. 4294967297 is 2^32 + 1 and would pass as 1 if it were cut to
    // 32 bits; the twenty nines do not even fit a long long.
    struct Case {
        const char *text;
        long long lo, hi;
        int result;
        long long value;
    } cases[] = {
        {"42", 0, 100, TOOL_NUMBER_OK, 42},
        {"0x1f", 0, 100, TOOL_NUMBER_OK, 31},
        {"010", 0, 100, TOOL_NUMBER_OK, 10},  // a leading zero is decimal
        {"-5", -10, 10, TOOL_NUMBER_OK, -5},
        {"4294967297", 0, INT_MAX, TOOL_NUMBER_OUT_OF_RANGE, 0},
        {"99999999999999999999", 0, LLONG_MAX, TOOL_NUMBER_OUT_OF_RANGE, 0},
        {"-1", 0, 10, TOOL_NUMBER_OUT_OF_RANGE, 0},
        {"", 0, 10, TOOL_NUMBER_NOT_A_NUMBER, 0},
        {" 5", 0, 10, TOOL_NUMBER_NOT_A_NUMBER, 0},
        {"5 ", 0, 10, TOOL_NUMBER_NOT_A_NUMBER, 0},
        {"5s", 0, 10, TOOL_NUMBER_NOT_A_NUMBER, 0},
        {"--5", -10, 10, TOOL_NUMBER_NOT_A_NUMBER, 0},
        {"0x", 0, 10, TOOL_NUMBER_NOT_A_NUMBER, 0},
        {"1e3", 0, 10000, TOOL_NUMBER_NOT_A_NUMBER, 0},
    };
    for (const Case &c : cases) {
        // No case expects -999, so finding it afterwards proves that a refused word leaves the
        // output untouched.
        long long v = -999;
        EXPECT_EQ(tool_number_arg(c.text, c.lo, c.hi, &v), c.result) << "'" << c.text << "'";
        EXPECT_EQ(v, c.result == TOOL_NUMBER_OK ? c.value : -999) << "'" << c.text << "'";
    }
}

TEST(JsonWriter, WritesWhatAParserReadsBack) {
    std::string all_bytes;
    // Starts at 1, so 255 byte values are covered: quotes, the backslash, control characters and
    // bytes that are not valid UTF-8 on their own.
    for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
    tools::JsonWriter w;
    // Every value inside an object follows its key, either through field() or through key() and
    // then the value. The list nests an empty object and an empty array between plain values to
    // exercise the placing of commas.
    w.begin_object()
        .field("text", all_bytes)
        .field("neg", -7)
        .field("big", uint64_t{18446744073709551615u})
        .field("yes", true)
        .key("none")
        .null()
        .key("list")
        .begin_array()
        .begin_object()
        .end_object()
        .value(1)
        .begin_array()
        .end_array()
        .value("x")
        .end_array()
        .end_object();
    ASSERT_TRUE(w.complete());
    // The text field contains a newline byte, so this also proves that it was escaped.
    EXPECT_EQ(w.text().find('\n'), std::string::npos) << "one line";
    const json j = tooltest::one_document(w.text());
    EXPECT_EQ(tooltest::bytes_of(j["text"]), all_bytes) << "every byte comes back";
    EXPECT_EQ(j["neg"], -7);
    // The value is 2^64 - 1, beyond any signed 64-bit type, so it is read back as unsigned.
    EXPECT_EQ(j["big"].get<uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(j["none"], nullptr);
    EXPECT_EQ(j["list"], json::parse(R"([{}, 1, [], "x"])"));
    EXPECT_EQ(w.text().substr(0, 8), "{\"text\":") << w.text();
    EXPECT_NE(w.text().find("\"neg\": -7, \"big\""), std::string::npos) << "the one spacing style";

    EXPECT_EQ(tooltest::one_document(tools::json_error("no \"bus\"", 4)),
              json::parse(R"({"error": "no \"bus\"", "exit": 4})"));
}

// Misuse ends the process instead of returning an error. Each statement runs in a child with a new
// writer, and the text is looked for in the child's error output.
TEST(JsonWriter, RefusesADocumentThatWouldNotParse) {
    EXPECT_DEATH(tools::JsonWriter().begin_object().value(1), "a value without its key");
    EXPECT_DEATH(tools::JsonWriter().begin_array().key("k"), "a key outside an object");
    EXPECT_DEATH(tools::JsonWriter().begin_array().end_object(), "matches nothing");
    EXPECT_DEATH(tools::JsonWriter().value(1).value(2), "a second document");
    EXPECT_DEATH(tools::JsonWriter().begin_object().print(stdout), "unfinished");
}

TEST(TerminalText, ShowsEveryByteThatIsNotPrintableAsItsValue) {
    EXPECT_EQ(tools::terminal_text("ok: a-Z_9 ~"), "ok: a-Z_9 ~");
    // The length of 11 is needed because the last byte is a zero. The backslash is doubled, so
    // that a literal \x07 in the input cannot be mistaken for the byte 7 shown as its value.
    EXPECT_EQ(tools::terminal_text(std::string("\x1b[2J\a\n\\\x7f\x9b\xff\0", 11)),
              "\\x1b[2J\\x07\\x0a\\\\\\x7f\\x9b\\xff\\x00");
}

TEST(BigEndianWords, ByteOrderWhateverTheHost) {
    uint8_t b[6] = {};
    tools::put_be32(b, 0x01020304);
    tools::put_be16(b + 4, 0x0506);
    // Looks at the bytes themselves, since writing and reading back would also agree if both used
    // the wrong order.
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tools::get_be32(b), 0x01020304u);
    EXPECT_EQ(tools::get_be16(b + 4), 0x0506u);
}

// A command line of a tool with two options, one with a value.
tools::CommandLine sample(unsigned common = tools::CommandLine::kJson) {
    // "out" has the short form -o and takes a value; the 0 and the null pointer of "all" mean no
    // short form and no value. The line break in the first help text is there for the usage test.
    return tools::CommandLine({"sample", "[--out DIR] WORD...", "A sample.", "Exit status: 0.\n"},
                              {{"out", 'o', "DIR", "where\nit goes"}, {"all", 0, nullptr, "all"}},
                              common);
}

// The arguments are taken by value because argv needs writable strings. They are gone when this
// returns, so whatever cl keeps for later must not point into them.
void parse(tools::CommandLine &cl, std::vector<std::string> args) {
    args.insert(args.begin(), "sample");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The closing null pointer is part of the array but not of the count.
    cl.parse(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(CommandLine, OptionsStandAnywhereUntilTheDoubleDash) {
    tools::CommandLine cl = sample();
    parse(cl, {"one", "--out", "d1", "two", "--json", "-o", "d2", "--al", "--", "--all", "-x"});
    // --json is not in this list, since it is one of the common options and is reported by json().
    // The entries keep the order of the command line, with both uses of "out" present.
    ASSERT_EQ(cl.options().size(), 3u);
    EXPECT_TRUE(cl.options()[0].is("out"));
    EXPECT_EQ(cl.options()[0].value, "d1");
    EXPECT_EQ(cl.options()[1].value, "d2");
    EXPECT_TRUE(cl.options()[2].is("all")) << "an unambiguous abbreviation";
    EXPECT_TRUE(cl.json());
    EXPECT_EQ(cl.words(), (std::vector<std::string>{"one", "two", "--all", "-x"}));
    // Of the four words, "one" and "two" came before the "--"; the other two look like options but
    // follow it.
    EXPECT_EQ(cl.words_before_end(), 2u);

    tools::CommandLine none = sample();
    parse(none, {"one", "--all", "two"});
    EXPECT_EQ(none.words_before_end(), 2u) << "no \"--\": every word";
    tools::CommandLine last = sample();
    parse(last, {"one", "--"});
    EXPECT_EQ(last.words_before_end(), 1u);
}

// Runs fn in a child with its standard output and error read apart, as
// someone running a tool sees them.
struct Seen {
    // The exit status, or -1 if the child ended in another way or the pipes could not be made.
    int status;
    std::string out, err;
};
Seen in_child(const std::function<void()> &fn) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {-1, {}, {}};
    // Text still buffered at the fork would be copied into the child and come out a second time in
    // its captured output.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        fn();
        // exit flushes the child's streams into the pipes; fn may also end the process itself, as
        // a command line with a mistake does.
        std::exit(0);
    }
    // While the parent held a write end open, the reads below would never see the end of the data.
    close(out[1]);
    close(err[1]);
    auto all = [](int fd) {
        std::string s;
        char b[256];
        for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) s.append(b, static_cast<size_t>(n));
        close(fd);
        return s;
    };
    // Output is read to its end first, then the errors, so fn must not write more errors than a
    // pipe holds. Waiting comes last, because a child blocked on a full pipe would never exit.
    Seen r{0, all(out[0]), all(err[0])};
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(CommandLine, EachMistakeIsExitTwoWithOneLineOrAJsonDocument) {
    struct Case {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"--bogus"}, "unknown or ambiguous option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--out"}, "option --out needs a value"},
        {{"--all=1"}, "option --all takes no value"},
    };
    for (const Case &c : cases) {
        const std::string why = std::string(c.why) + " (see sample --help)";
        // Runs in a child because a mistake makes parse() end the process with status 2.
        const Seen plain = in_child([&] {
            tools::CommandLine cl = sample();
            parse(cl, c.args);
        });
        EXPECT_EQ(plain.status, 2);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.err, "sample: " + why + "\n");
        // With --json, the reason is the document on standard output as
        // well; also when --json follows the mistake (but not as the value
        // of an option that wants one).
        const Seen js = in_child([&] {
            tools::CommandLine cl = sample();
            std::vector<std::string> args = c.args;
            // "--out" would swallow a following --json as its value, so there it goes in front. In
            // the other cases it goes last, behind the mistake.
            args.insert(c.args[0] == "--out" ? args.begin() : args.end(), "--json");
            parse(cl, args);
        });
        EXPECT_EQ(js.status, 2);
        EXPECT_EQ(tooltest::one_document(js.out), json({{"error", why}, {"exit", 2}}));
        EXPECT_EQ(js.err, "sample: " + why + "\n");
    }
    // Parsing accepts "x7" as the value of --out; only the later request for a number from 1 to 9
    // refuses it, with the same status and form of message.
    const Seen range = in_child([] {
        tools::CommandLine cl = sample();
        parse(cl, {"--out", "x7"});
        cl.number(cl.options()[0], 1, 9);
    });
    EXPECT_EQ(range.status, 2);
    EXPECT_EQ(range.err,
              "sample: --out takes a number from 1 to 9, not 'x7' (see sample --help)\n");
}

TEST(CommandLine, HelpIsWrittenFromTheOptions) {
    // Both common options are switched on so that their lines appear. An option without a short
    // form keeps its column, and the second line of a help text is indented to where the first
    // begins.
    EXPECT_EQ(sample(tools::CommandLine::kJson | tools::CommandLine::kVerbose).usage(),
              "usage: sample [--out DIR] WORD...\n"
              "A sample.\n"
              "  -o, --out DIR  where\n"
              "                 it goes\n"
              "      --all      all\n"
              "      --json     print the result as JSON\n"
              "  -v, --verbose  show the library's debug prints (on standard error)\n"
              "  -h, --help     this text\n"
              "Exit status: 0.\n");
}

// What a tool prints and what the library prints on descriptor 1, as
// someone reading the tool's standard output sees them.
TEST(ToolOutput, TheLibrarysPrintsStayOffTheToolsOutput) {
    for (const bool verbose : {false, true}) {
        const Seen r = in_child([verbose] {
            tools::CommandLine cl = sample(tools::CommandLine::kVerbose);
            parse(cl, verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
            std::printf("ufun:library ln:1 a debug print\n");  // as the library prints
            // Flushed while cl still exists, so the text leaves through descriptor 1 as parse()
            // set it up instead of waiting in the buffer.
            std::fflush(stdout);
            std::fprintf(cl.out(), "the tool's own\n");
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "the tool's own\n");
        // With -v the library's text moves to standard error; without it, it appears in neither
        // stream.
        EXPECT_EQ(r.err, verbose ? "ufun:library ln:1 a debug print\n" : "");
    }
}

}  // namespace
