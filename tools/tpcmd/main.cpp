// tpcmd: the operator's tool. Reads the command line, finds the process
// serving the named target and runs one entry of the command table; the
// commands themselves live in cmd_*.cpp. Command words abbreviate as the
// library's keyword table allows, tpcmd's own ("wait") by their beginning.
#include "commands.h"
#include "failure.h"

#include "command_line.h"
#include "json_writer.h"
#include "number_arg.h"
#include "terminal_text.h"

#include <ruved/tp_cmd.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace tpcmd;

namespace {

// The command words, option rules and exit codes described here are held as code elsewhere: in
// kTargetVerbs and kBusVerbs, in kOwnOptions, and in the Exit enum of failure.h. Nothing ties the
// two together, so a change there has to be repeated in this text by hand.
const tools::CommandLine::Text kText = {
    "tpcmd",
    "[OPTIONS] list\n"
    "[OPTIONS] TARGET show [all|index|requests|points|actions|targets]\n"
    "[OPTIONS] TARGET activate POINT [ACTION [ARG...]] [-d N] [-c N] [-r N] [--pending]\n"
    "[OPTIONS] TARGET enable\n"
    "[OPTIONS] TARGET disable [POINT | --all]\n"
    "[OPTIONS] TARGET wait POINT hits|trigs N [--total]\n"
    "[OPTIONS] TARGET run POINT ACTION [ARG...] [-d N] [-c N] [-r N] [--expect trigs N] -- "
    "COMMAND [ARG...]\n"
    "[OPTIONS] points [--since FILE|-]\n"
    "[OPTIONS] mtrace PID on [NAME] | off",
    "\n"
    "Arms, shows and disarms the test points of a daemon over the message bus.\n"
    "TARGET is a target id as 'tpcmd list' shows it (class, unit, ':', instance).\n"
    "Command and section words may be abbreviated where that is unambiguous\n"
    "('set' is 'activate'; 'sh ind' is 'show index'). Options may stand anywhere\n"
    "(one given to a command it does not serve is refused); action arguments that\n"
    "begin with '-' follow '--'.\n"
    "\n"
    "  list       every target on the bus, with its handle and process id; a\n"
    "             process that does not answer is named on standard error\n"
    "  show       the target's report (default: all); --json reads it into records\n"
    "  activate   arm POINT with ACTION (default: the point's own) and its arguments:\n"
    "             let --delay hits pass (0), then fire on --count hits (1), and do\n"
    "             that --repeat more times (0; -1 for ever). Refused when ACTION\n"
    "             names no action of the target ('show actions' lists them), when\n"
    "             ACTION is left out and the point has no default, or when no\n"
    "             list names POINT and no call site has passed it (--pending arms\n"
    "             it for its first pass). At most 16 arguments\n"
    "  enable     turn test points on without arming one\n"
    "  disable    drop the target's requests (POINT: that point's only; --all: every\n"
    "             target's in the process)\n"
    "  wait       return once POINT has been passed (hits) or has fired (trigs) N\n"
    "             times since its newest request was armed, summed over its call\n"
    "             sites; --total counts since the daemon started. Fails after\n"
    "             --timeout\n"
    "  run        arm POINT as activate does, run COMMAND (no shell) and disarm\n"
    "             POINT when it ends, fails or is interrupted (refused when POINT\n"
    "             has a request already); one line (or JSON) of POINT's hits and\n"
    "             trigs during the run. Exits as COMMAND did (128+N for signal N;\n"
    "             127 when it cannot start), or 6 when POINT fired fewer than\n"
    "             --expect trigs N times. With --json COMMAND's standard output\n"
    "             goes to standard error. Action arguments that begin with '-':\n"
    "             run POINT -- ACTION ARG... -- COMMAND\n"
    "  points     every test point of every daemon on the bus with its target, pid,\n"
    "             hits and trigs, and which were never passed or never fired;\n"
    "             --since FILE counts from a baseline saved from 'points --json'\n"
    "             ('-': read on standard input)\n"
    "  mtrace     start or stop memory-allocation tracing in process PID\n"
    "\n"
    "--chance P (0 to 1) with activate or run fires ACTION on each hit the schedule\n"
    "lets through with probability P, through TP:chance; --seed S replays the draws\n"
    "of an earlier run (without it one is drawn and shown).\n"
    "\n"
    "Options:",
    "\n"
    "Bytes from a daemon (target names, reports, action arguments) are shown with\n"
    "control and non-ASCII bytes as \\xNN and a backslash doubled; --json keeps\n"
    "them exactly. The library's debug prints reach standard error with -v only.\n"
    "\n"
    "Examples:\n"
    "  tpcmd list\n"
    "  tpcmd portmgr0:main set port:poll TP:sleepms 300 --delay 2\n"
    "  tpcmd portmgr0:main show index\n"
    "  tpcmd portmgr0:main wait port:poll trigs 1 --timeout 5\n"
    "  tpcmd --json portmgr0:main show all\n"
    "  tpcmd portmgr0:main disable port:poll\n"
    "  tpcmd portmgr0:main set link:down PM:linkdown 2 --chance 0.25 --seed 42 -r -1\n"
    "  tpcmd portmgr0:main run port:poll TP:sleepms 300 --expect trigs 1 -- ./check.sh\n"
    "  tpcmd points --json > base.json; ...; tpcmd points --since base.json\n"
    "  tpcmd mtrace 4711 on portmgr\n"
    "\n"
    "Exit status: 0 done; 1 the target refused, answered badly or went away, or\n"
    "the command would arm nothing that fires; 2 bad parameter; 3 unknown target\n"
    "or process; 4 bus unreachable; 5 time-out; 6 (run) the fault did not fire\n"
    "as expected; run otherwise exits as its command. With --json a failure is the\n"
    "document {\"error\": \"...\", \"exit\": N} on standard output as well.\n",
};

// The first column is the key that parse_options and kOwnOptions match on, so a name has to be
// spelled alike in all three places. A row with nullptr for its value name is a plain switch. A
// new row also needs a branch in parse_options, else the option is accepted and dropped, and a row
// in kOwnOptions when only some commands serve it.
const std::vector<tools::OptionRow> kOptions = {
    {"socket", 0, "PATH", "the bus socket (default: $ISC_SOCKET, else iscd's default)"},
    {"timeout", 't', "S", "seconds to wait for an answer, or for 'wait' (default 10)"},
    {"pid", 'p', "PID", "the process serving TARGET, when more than one claims it"},
    {"ask-all", 0, nullptr,
     "find targets by one request every daemon answers, not by the\n"
     "bus's listing of its subscribers (what a bus without one gets)"},
    {"delay", 'd', "N", "activate, run: hits that pass before it fires (default 0)"},
    {"count", 'c', "N", "activate, run: hits it fires on, after the delay (default 1)"},
    {"repeat", 'r', "N",
     "activate, run: further rounds of delay and count (default 0; -1\n"
     "for ever)"},
    {"pending", 0, nullptr, "activate, run: POINT may be one that nothing has filed yet"},
    {"chance", 0, "P", "activate, run: fire by chance, with probability P from 0 to 1"},
    {"seed", 0, "S", "activate, run: the seed of the chance's draws (0 to 2^64-1)"},
    {"expect", 0, "N",
     "run: exit 6 unless POINT fired at least N times (also written\n"
     "--expect trigs N)"},
    {"since", 0, "FILE", "points: count from this baseline ('-': standard input)"},
    {"total", 0, nullptr, "wait: count since the daemon started"},
    {"all", 0, nullptr, "disable: every target of the process"},
};

// Points at main's local CommandLine once the arguments are parsed; out() falls back to stdout
// while it is still null.
tools::CommandLine *g_cl = nullptr;

using TargetRun = int (*)(const Options &, const Bus &, const Target &);

// The commands to one target: the library's keywords by their code, tpcmd's
// own (code TP_CMD_NOTUSED) by name.
struct TargetVerb {
    // Also the name verb_of returns, so the verb lists in kOwnOptions must spell it the same way.
    const char *name;
    // TP_CMD_NOTUSED marks a verb the library has no keyword for; such a row is matched by the
    // beginning of its name instead of by this code.
    int32_t code;
    TargetRun run;
};
constexpr TargetVerb kTargetVerbs[] = {
    {"show", TP_CMD_SHOW, do_show},       {"activate", TP_CMD_ACTIVATE, do_activate},
    {"enable", TP_CMD_ENABLE, do_enable}, {"disable", TP_CMD_DISABLE, do_disable},
    {"wait", TP_CMD_NOTUSED, do_wait},    {"run", TP_CMD_NOTUSED, do_run},
};

// The commands to the bus as a whole, named in full.
struct BusVerb {
    // Compared whole with the first word, ahead of any reading of that word as a target id.
    const char *name;
    int (*run)(const Options &);
};
constexpr BusVerb kBusVerbs[] = {{"list", do_list}, {"points", do_points}, {"mtrace", do_mtrace}};

// Whether word names tpcmd's own verb (by its beginning, as main reads it).
bool own_verb(const std::string &word, const char *verb) {
    // rfind(word, 0) can only match at position 0, so it tests for a prefix: "r" and "ru" begin
    // "run", "runs" does not. An empty word would begin every verb, hence the first test. The last
    // one gives the library's keywords precedence over tpcmd's own.
    return !word.empty() && std::string(verb).rfind(word, 0) == 0 &&
           tp_cmd_match(word.c_str()) == TP_CMD_MAX;
}

// Gives the one row that word names, or null both for no match and for an ambiguous word; run()
// words its refusal to cover the two cases.
const TargetVerb *target_verb(const std::string &word) {
    // An empty word never reaches the library's matcher. It gets TP_CMD_MAX, which no row carries,
    // and so ends as null.
    const int32_t code = word.empty() ? TP_CMD_MAX : tp_cmd_match(word.c_str());
    const TargetVerb *hit = nullptr;
    for (const TargetVerb &v : kTargetVerbs) {
        // Own verbs are tried only when the library knows no such keyword. If it has none for
        // "wa", code is TP_CMD_MAX and the word begins "wait" but not "run", so one row is hit.
        const bool own = v.code == TP_CMD_NOTUSED && code == TP_CMD_MAX && !word.empty() &&
                         std::string(v.name).rfind(word, 0) == 0;
        if (v.code == code || own) {
            // A second matching row makes the word ambiguous; refusing it is better than letting
            // the table's order decide which command runs on a daemon.
            if (hit != nullptr) return nullptr;
            hit = &v;
        }
    }
    // TP_CMD_NOTUSED coming from the matcher would equal the code of the own rows without the word
    // having named any of them, so it never counts as a match.
    return code == TP_CMD_NOTUSED ? nullptr : hit;
}

// run's words end with its command after "--": the first one when the
// action came before it, else the second (action arguments that begin with
// '-' stand between the two).
void split_run_command(Options &o, size_t before_end) {
    // A reference, so the cuts and insertions below change o.words itself, which run() and the
    // command read later.
    std::vector<std::string> &w = o.words;
    // The verb is the second word, after the target. For other commands the words after "--" stay
    // ordinary words, such as action arguments that begin with '-'.
    if (w.size() < 2 || !own_verb(w[1], "run")) return;
    // No words beyond before_end means that "--" is missing or that nothing follows it; both are
    // refused here, so after is not empty below.
    if (before_end == w.size()) bad("run needs '--' before its command");
    std::vector<std::string> after(w.begin() + static_cast<long>(before_end), w.end());
    w.resize(before_end);
    // Four words are TARGET run POINT ACTION; with fewer, the action must stand after the first
    // "--". For "T run P -- A -1 -- cmd x", w is T run P and after is A -1 -- cmd x: w becomes T
    // run P A -1 and the command cmd x.
    if (w.size() < 4) {
        const auto second = std::find(after.begin(), after.end(), "--");
        if (second == after.end())
            bad("run needs ACTION before '--', or '-- ACTION [ARG...] -- COMMAND'");
        // The copy must come before the erase, which removes these words and invalidates second.
        // The erase runs to second + 1 so that the separator does not become the command's first
        // word.
        w.insert(w.end(), after.begin(), second);
        after.erase(after.begin(), second + 1);
    }
    o.command = after;
}

// "--expect trigs N" as getopt reads an option of one value: "--expect N"
// (words after a "--" are left as they are).
std::vector<char *> fold_expect(int argc, char **argv) {
    // Holds argv's own pointers, not copies of the words. "--expect trigs 2" comes out as
    // "--expect 2".
    std::vector<char *> out;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            // Copies the "--" and all that follows unread, so a command started by run may have an
            // "--expect trigs" of its own.
            out.insert(out.end(), argv + i, argv + argc);
            break;
        }
        out.push_back(argv[i]);
        // Only the exact word "--expect" followed directly by "trigs" is folded; stepping i once
        // more drops "trigs" and leaves the number as the option's value.
        if (std::strcmp(argv[i], "--expect") == 0 && i + 1 < argc &&
            std::strcmp(argv[i + 1], "trigs") == 0)
            ++i;
    }
    // Keeps the closing null pointer that an argv has; main leaves it out of the count it passes
    // on.
    out.push_back(nullptr);
    return out;
}

// The options that belong to some commands only. Given to another command
// one would be ignored, and a harness would take its word for done.
struct OwnOption {
    const char *option;
    // Full verb names, since verb_of gives the full name even for an abbreviated command.
    std::vector<std::string_view> verbs;
};
// Options without a row here, such as socket, timeout, pid and ask-all, are accepted with every
// command.
const OwnOption kOwnOptions[] = {
    {"delay", {"activate", "run"}},
    {"count", {"activate", "run"}},
    {"repeat", {"activate", "run"}},
    {"pending", {"activate", "run"}},
    {"chance", {"activate", "run"}},
    {"seed", {"activate", "run"}},
    {"expect", {"run"}},
    {"since", {"points"}},
    {"total", {"wait"}},
    {"all", {"disable"}},
};

// The command the words name, or empty when they name none (run() says why).
std::string_view verb_of(const std::vector<std::string> &w) {
    // Reads w[0] unchecked: parse_options has refused an empty command line before this is called.
    for (const BusVerb &v : kBusVerbs)
        if (w[0] == v.name) return v.name;
    const TargetVerb *t = w.size() > 1 ? target_verb(w[1]) : nullptr;
    return t != nullptr ? t->name : "";
}

// Throws at the first option given that has a row in kOwnOptions without the current verb. With no
// recognisable verb it stays silent, so that run() can report the command itself, the more useful
// message.
void refuse_foreign_options(const tools::CommandLine &cl, const std::vector<std::string> &w) {
    const std::string_view verb = verb_of(w);
    if (verb.empty()) return;
    for (const tools::GivenOption &g : cl.options())
        for (const OwnOption &own : kOwnOptions)
            if (g.is(own.option) &&
                std::find(own.verbs.begin(), own.verbs.end(), verb) == own.verbs.end()) {
                // Joins the verbs for the message: --delay given to wait reads "--delay goes with
                // activate and run, not wait".
                std::string which;
                for (const std::string_view v : own.verbs)
                    which += std::string(which.empty() ? "" : " and ") + std::string(v);
                bad("--" + g.name + " goes with " + which + ", not " + std::string(verb));
            }
}

// Throws Failure through the checks it calls, so it has to run inside main's try block.
Options parse_options(const tools::CommandLine &cl) {
    Options o;
    o.json = cl.json();
    o.words = cl.words();
    // Each pass overwrites its field, so the later of two equal options wins. --socket goes into
    // the environment instead of Options, which works because run() creates the Bus only after
    // this loop.
    for (const tools::GivenOption &g : cl.options()) {
        if (g.is("socket") && g.value.empty())
            cl.usage_error("--socket needs a path");  // not the default bus, unasked
        else if (g.is("socket"))
            setenv("ISC_SOCKET", g.value.c_str(), 1);
        else if (g.is("timeout"))
            o.timeout_s = static_cast<int>(cl.number(g, 1, 3600));
        else if (g.is("ask-all"))
            o.ask_all = true;
        else if (g.is("pid"))
            o.pid = static_cast<pid_t>(cl.number(g, 1, 0x7FFFFFFF));
        else if (g.is("delay"))
            o.delay = static_cast<int32_t>(cl.number(g, 0, 0x7FFFFFFF));
        else if (g.is("count"))
            o.count = static_cast<int32_t>(cl.number(g, 1, 0x7FFFFFFF));
        else if (g.is("repeat"))
            o.repeat = static_cast<int32_t>(cl.number(g, -1, 0x7FFFFFFF));
        else if (g.is("pending"))
            o.pending = true;
        else if (g.is("total"))
            o.total = true;
        else if (g.is("all"))
            o.all = true;
        else if (g.is("chance"))
            o.chance = g.value;
        else if (g.is("seed"))
            o.seed = g.value;
        else if (g.is("expect"))
            o.expect_trigs = static_cast<int>(cl.number(g, 0, 0x7FFFFFFF));
        else if (g.is("since"))
            o.since = g.value;
    }
    // Must not return for an empty list: the steps below and run() index the first word without
    // checking.
    if (o.words.empty()) cl.usage_error("nothing to do");
    // words_before_end counts into the words as parsed, so o.words must still be untouched here.
    split_run_command(o, cl.words_before_end());
    refuse_foreign_options(cl, o.words);
    return o;
}

int run(const Options &o) {
    const std::vector<std::string> &w = o.words;
    // Bus commands are handed over before a Bus is opened or a target looked up here.
    for (const BusVerb &v : kBusVerbs)
        if (w[0] == v.name) return v.run(o);
    if (w.size() < 2)
        bad("what should target " + w[0] + " do? (show, activate, enable, disable, wait, run)");
    // Settled before the bus is opened, so a mistyped command exits with kBadParameter even when
    // no broker is running.
    const TargetVerb *verb = target_verb(w[1]);
    if (verb == nullptr)
        bad("unknown or ambiguous command '" + w[1] +
            "' (show, activate or set, enable, disable, wait, run)");
    // The buffer is not read again, as find_target takes w[0] itself; the step comes before Bus so
    // that a refused id costs no bus traffic.
    char tid[TP_TARGET_SSIZE];
    put_id(tid, sizeof tid, w[0], "target id");
    // The second argument is false with --ask-all, which turns off the use of the bus's listing.
    const Bus bus(o.timeout_s, !o.ask_all);
    return verb->run(o, bus, find_target(bus, w[0], o.pid));
}

// Ends the process with code. A process that has not answered tpcmd's
// question is not waited for: its worker thread is left behind.
[[noreturn]] void finish(int code) {
    // _exit does not flush stdio, so output still buffered, as it is when written to a pipe, would
    // be lost without this.
    std::fflush(nullptr);
    // _exit skips exit handlers and static destructors, which could otherwise tear down state that
    // the worker thread left behind is still using.
    if (questions_outstanding()) _exit(code);
    std::exit(code);
}

}  // namespace

namespace tpcmd {

FILE *out() { return g_cl != nullptr ? g_cl->out() : stdout; }

// Always throws; callers such as split_run_command go on as if the condition they tested can no
// longer hold.
void bad(const std::string &why) { throw Failure(kBadParameter, why + " (see tpcmd --help)"); }

// Both bounds are inclusive. The result is narrowed from long to int, so lo and hi must themselves
// fit an int.
int number(const std::string &text, const char *what, long lo, long hi) {
    long v = 0;
    if (!tools::number(text.c_str(), lo, hi, &v))
        bad(std::string(what) + " must be a number from " + std::to_string(lo) + " to " +
            std::to_string(hi) + ", not '" + text + "'");
    return static_cast<int>(v);
}

}  // namespace tpcmd

int main(int argc, char **argv) {
    tools::CommandLine cl(kText, kOptions,
                          tools::CommandLine::kJson | tools::CommandLine::kVerbose);
    std::vector<char *> args = fold_expect(argc, argv);
    // The size less one leaves the closing null out of the count. Ten words that include "--expect
    // trigs 2" fold to nine plus the null, and nine is passed.
    cl.parse(static_cast<int>(args.size() - 1), args.data());
    g_cl = &cl;
    try {
        // finish does not return, so control gets past this line only by an exception, and Failure
        // is the one type handled.
        finish(run(parse_options(cl)));
    } catch (const Failure &f) {
        // The reason may carry a daemon's bytes: exact in JSON, escaped on
        // the terminal.
        if (cl.json()) std::fprintf(cl.out(), "%s\n", tools::json_error(f.what(), f.code).c_str());
        // Printed with --json as well, so the reason then appears both in the JSON document and on
        // standard error.
        std::fprintf(stderr, "tpcmd: %s\n", tools::terminal_text(f.what()).c_str());
        finish(f.code);
    }
}
