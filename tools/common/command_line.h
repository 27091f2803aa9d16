// A tool's command line on getopt_long: the tool lists its options once and
// gets --help written from that list, options anywhere among the words
// ("--" ends them), numbers read whole with their range in the error, and
// every failure said one way: one line on standard error, or with --json
// the document {"error": ..., "exit": N} on the tool's standard output.
// It also owns that output: see ToolOutput in tool_output.h.
#pragma once

#include "tool_output.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tools {

// Exit codes every tool shares; a tool adds its own from 3 up.
enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// One option as the tool declares it.
struct OptionRow {
    const char *name;        // long name without "--"
    char letter;             // short form, 0 for none
    const char *value_name;  // what the value is ("DIR"), null when it takes none
    const char *help;        // for --help; a '\n' continues it on the next line
};

// One option as the operator gave it.
struct GivenOption {
    std::string name;   // the long name, whatever form was typed
    std::string value;  // empty when it takes none
    bool is(const char *n) const { return name == n; }
};

class CommandLine {
public:
    // What the tool's usage says beside its options.
    struct Text {
        const char *tool;      // "oddump"
        const char *synopsis;  // the "usage:" lines after the tool's name; '\n' between forms
        const char *about;     // what it does, before the options
        const char *after;     // after the options (exit status, environment); may be null
    };
    // Which of the common options the tool has besides --help.
    enum Common : unsigned { kJson = 1u, kVerbose = 2u };

    CommandLine(Text text, std::vector<OptionRow> options, unsigned common = 0);

    // Makes one of the tool's own options also ask for failures as the JSON
    // error document, as --json does (iscd's --stats); before parse.
    void json_errors_with(const char *option) { json_option_ = option; }

    // Reads argv. Prints the usage on standard output and exits 0 on
    // --help; on an unknown option or a missing value fails as usage_error
    // does, after the whole line was read (so that --json counts anywhere).
    // With kVerbose and without -v, moves the library's debug prints off the
    // tool's standard output (ToolOutput::separate).
    void parse(int argc, char **argv);

    bool json() const { return json_; }
    bool verbose() const { return verbose_; }
    // The options the tool declared, in the order given; --json, -v and
    // --help are not among them.
    const std::vector<GivenOption> &options() const { return given_; }
    // The words that are not options, in order (also those after "--").
    const std::vector<std::string> &words() const { return words_; }
    // How many of words() came before a "--" on the line; words().size()
    // when there was none.
    size_t words_before_end() const { return before_end_; }
    // The stream for the tool's own output (standard output, or a copy of
    // it that the library's prints do not reach).
    FILE *out() const { return output_.stream(); }

    // The option's value read as a number from lo to hi, or a usage error
    // naming the option and the range.
    long long number(const GivenOption &o, long long lo, long long hi) const;
    // A usage error: exit 2 with why and a pointer to --help.
    [[noreturn]] void usage_error(const std::string &why) const;
    // Any other failure: exit code with why, one way or the other.
    [[noreturn]] void fail(int code, const std::string &why) const;
    // Says why (on standard error, or as the JSON error document) without
    // exiting, for a tool that must clean up first.
    void report_failure(int code, const std::string &why) const;

    // The usage text (what --help prints).
    std::string usage() const;

private:
    Text text_;
    std::vector<OptionRow> rows_;
    unsigned common_;
    bool json_ = false, verbose_ = false;
    const char *json_option_ = nullptr;
    std::vector<GivenOption> given_;
    std::vector<std::string> words_;
    size_t before_end_ = 0;
    ToolOutput output_;
};

}  // namespace tools
