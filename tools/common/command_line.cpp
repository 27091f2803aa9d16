// A tool's command line on getopt_long: see command_line.h. getopt_long
// runs in its "return words in order" mode ("-" first in the short
// options), so that options may stand anywhere among the words whatever
// POSIXLY_CORRECT says, and reports rather than prints (":" next).
#include "command_line.h"

#include "json_writer.h"
#include "number_arg.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tools {
namespace {

// getopt_long's code for the n-th declared option without a letter.
constexpr int kLongOnly = 0x100;

// The "--name VALUE" column of the usage.
std::string option_column(const OptionRow &o) {
    // A row without a letter gets four blanks, the width of "-h, ", so that the long names line
    // up.
    std::string c = o.letter != 0 ? std::string("-") + o.letter + ", " : "    ";
    c += std::string("--") + o.name;
    if (o.value_name != nullptr) c += std::string(" ") + o.value_name;
    return c;
}

}  // namespace

CommandLine::CommandLine(Text text, std::vector<OptionRow> options, unsigned common)
    : text_(text), rows_(std::move(options)), common_(common) {
    // The common rows go after the tool's own. The order must not change from here on, since parse
    // makes codes from positions in rows_.
    if (common_ & kJson) rows_.push_back({"json", 0, nullptr, "print the result as JSON"});
    if (common_ & kVerbose)
        rows_.push_back(
            {"verbose", 'v', nullptr, "show the library's debug prints (on standard error)"});
    rows_.push_back({"help", 'h', nullptr, "this text"});
}

std::string CommandLine::usage() const {
    std::string u = "usage: ";
    for (const char *p = text_.synopsis;;) {
        const char *nl = std::strchr(p, '\n');
        u += std::string(text_.tool) + " " + std::string(p, nl != nullptr ? nl : p + strlen(p));
        u += "\n";
        if (nl == nullptr) break;
        p = nl + 1;
        u += "       ";
    }
    u += text_.about;
    if (u.back() != '\n') u += "\n";
    size_t width = 0;
    for (const OptionRow &o : rows_) width = std::max(width, option_column(o).size());
    for (const OptionRow &o : rows_) {
        std::string col = option_column(o);
        col.resize(width + 2, ' ');
        u += "  " + col;
        // A continued help line starts under the first: two blanks of indent, the column and two
        // of gap make width + 4.
        for (const char *h = o.help; *h != '\0'; ++h) {
            u += *h;
            if (*h == '\n') u += std::string(width + 4, ' ');
        }
        u += "\n";
    }
    if (text_.after != nullptr) u += text_.after;
    if (u.back() != '\n') u += "\n";
    return u;
}

void CommandLine::parse(int argc, char **argv) {
    std::string shorts = "-:";
    std::vector<option> longs;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const OptionRow &s = rows_[i];
        // A row without a letter is known by its position: index 2 gets 0x102. Starting at 0x100
        // keeps these codes clear of ASCII letters and of 1, ':' and '?', which getopt_long
        // returns for words and errors.
        const int code = s.letter != 0 ? s.letter : kLongOnly + static_cast<int>(i);
        longs.push_back(
            {s.name, s.value_name != nullptr ? required_argument : no_argument, nullptr, code});
        if (s.letter != 0)
            shorts += std::string(1, s.letter) + (s.value_name != nullptr ? ":" : "");
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    auto row_of = [&](int code) -> const OptionRow * {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (code == (rows_[i].letter != 0 ? rows_[i].letter : kLongOnly + static_cast<int>(i)))
                return &rows_[i];
        return nullptr;
    };

    std::string error;
    bool help = false;
    opterr = 0;
    optind = 0;  // glibc: start over, also when a test parses twice
    for (int c; (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
        const std::string word = argv[optind - 1] != nullptr ? argv[optind - 1] : "";
        if (c == 1) {
            words_.push_back(optarg);
            continue;
        }
        if (c == ':' || c == '?') {
            // The first error is the one reported; reading goes on because later options still set
            // json_ and help.
            if (!error.empty()) continue;
            if (c == ':')
                error = "option " + word + " needs a value";
            else if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos && optopt != 0)
                error = "option " + word.substr(0, word.find('=')) + " takes no value";
            else if (word.rfind("--", 0) == 0)
                error = "unknown or ambiguous option " + word;
            else
                error = std::string("unknown option -") + static_cast<char>(optopt);
            continue;
        }
        const OptionRow *s = row_of(c);
        if (s == nullptr) continue;
        // The row holds the full name even when an abbreviation was typed. The names json and
        // verbose are common only when their bit is set; otherwise they are the tool's own and
        // land in given_.
        if (std::strcmp(s->name, "help") == 0)
            help = true;
        else if (std::strcmp(s->name, "json") == 0 && (common_ & kJson))
            json_ = true;
        else if (std::strcmp(s->name, "verbose") == 0 && (common_ & kVerbose))
            verbose_ = true;
        else
            given_.push_back({s->name, optarg != nullptr ? optarg : ""});
        if (json_option_ != nullptr && std::strcmp(s->name, json_option_) == 0) json_ = true;
    }
    before_end_ = words_.size();
    // getopt_long steps over "--" and stops, so the word before optind tells why it ended. For "a
    // -- b c" before_end_ stays 1 while words_ grows to three.
    const bool ended = optind > 0 && optind <= argc && std::strcmp(argv[optind - 1], "--") == 0;
    for (int i = optind; i < argc; ++i) words_.push_back(argv[i]);
    if (!ended) before_end_ = words_.size();

    // Help wins over an error on the same line, and is printed before descriptor 1 can be moved,
    // so it still reaches standard output.
    if (help) {
        std::fputs(usage().c_str(), stdout);
        std::exit(kExitOk);
    }
    if ((common_ & kVerbose) != 0) output_.separate(verbose_);
    if (!error.empty()) usage_error(error);
}

long long CommandLine::number(const GivenOption &o, long long lo, long long hi) const {
    long long v = 0;
    // usage_error does not return, so callers get only values in range: "--budget 0" in iscd ends
    // with "takes a number from 1 to 1048576, not '0'".
    if (tool_number_arg(o.value.c_str(), lo, hi, &v) != TOOL_NUMBER_OK)
        usage_error("--" + o.name + " takes a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not '" + o.value + "'");
    return v;
}

void CommandLine::report_failure(int code, const std::string &why) const {
    // The line on standard error is printed in both modes; the JSON document comes on top of it,
    // flushed before a caller starts to clean up.
    if (json_) {
        std::fprintf(out(), "%s\n", json_error(why, code).c_str());
        std::fflush(out());
    }
    std::fprintf(stderr, "%s: %s\n", text_.tool, why.c_str());
}

void CommandLine::fail(int code, const std::string &why) const {
    report_failure(code, why);
    std::exit(code);
}

void CommandLine::usage_error(const std::string &why) const {
    fail(kExitUsage, why + " (see " + text_.tool + " --help)");
}

}  // namespace tools
