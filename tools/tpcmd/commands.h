// tpcmd's subcommands. main reads the command line into Options and runs
// one entry of a table: a bus-wide command (list, points, mtrace) or a
// command to one target (show, activate, enable, disable, wait, run), which
// gets the bus and the target found for it. Each returns tpcmd's exit
// status, or throws a Failure.
#pragma once

#include "bus.h"
#include "discovery.h"
#include "failure.h"

#include <ruved/tp_report.hpp>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tpcmd {

struct Options {
    bool json = false;         // print JSON on standard output
    int timeout_s = 10;        // each wait for an answer, and a whole 'wait'
    bool all = false;          // disable: every target of the process
    bool pending = false;      // activate: the point may be one nothing has filed yet
    bool total = false;        // wait: count since the daemon started
    std::optional<pid_t> pid;  // the process serving the target
    bool ask_all = false;      // find targets without the bus's listing
    int32_t delay = 0, count = 1, repeat = 0;
    std::string chance;                // activate, run: fire by chance (0 to 1); empty: always
    std::string seed;                  // the chance's seed; one is drawn when not given
    std::optional<int> expect_trigs;   // run: the fault must fire this often
    std::string since;                 // points: the baseline file ("-": standard input)
    std::vector<std::string> words;    // TARGET VERB ... or list / points / mtrace ...
    std::vector<std::string> command;  // run: the command after "--"
};

// Where the tool's own output goes (never the library's prints).
FILE *out();

// A bad command line: exit 2.
[[noreturn]] void bad(const std::string &why);

// text read whole as a number from lo to hi, or a bad command line naming what.
int number(const std::string &text, const char *what, long lo, long hi);

// Copies an id into a command block field, or a bad command line naming
// what: empty, a character ids may not hold, or too long.
void put_id(char *field, size_t room, const std::string &text, const char *what);

// Copies text into a field of the command block, which keeps a NUL, or a
// bad command line naming what.
template <size_t N>
void put_text(char (&field)[N], const std::string &text, const char *what) {
    if (text.size() >= N)
        bad(std::string(what) + " '" + text + "' is longer than " + std::to_string(N - 1) +
            " characters");
    std::memcpy(field, text.c_str(), text.size() + 1);
}

// A command block of that code, otherwise zero.
tp_cmdblk block(int32_t code);

// Sends cmd to t and returns the reply text.
std::string send(const Bus &bus, const Target &t, tp_cmdblk cmd);

// The exit status a command's reply text stands for.
Exit reply_status(const std::string &reply);

// A request armed by arm_point: the target's reply and the seed its chance
// draws with.
struct Armed {
    std::string reply;
    std::optional<uint64_t> seed;
};

// Arms point of t with action (empty: the point's default) and args on the
// schedule and chance of o. Refuses what would arm nothing that fires: an
// action (or, by chance, TP:chance or the action it wraps) that resolves to
// nothing, a point nothing knows (unless o.pending); throws the Failure.
// With alone, also a point that has a request already, which this one would
// replace (run: the earlier request would be gone after the run, and a wait
// on it would count what the run's request did).
Armed arm_point(const Options &o, const Bus &bus, const Target &t, const std::string &point,
                const std::string &action, const std::vector<std::string> &args,
                bool alone = false);

// Drops point's requests in t; throws when t cannot.
void disarm_point(const Bus &bus, const Target &t, const std::string &point);

// How t resolves point and action, the point's request and its counts;
// throws when the target cannot answer the question.
ruved::report::PointQuery query_point(const Bus &bus, const Target &t, const std::string &point,
                                      const std::string &action);

int do_list(const Options &o);
int do_points(const Options &o);
int do_mtrace(const Options &o);

int do_show(const Options &o, const Bus &bus, const Target &t);
int do_activate(const Options &o, const Bus &bus, const Target &t);
int do_enable(const Options &o, const Bus &bus, const Target &t);
int do_disable(const Options &o, const Bus &bus, const Target &t);
int do_wait(const Options &o, const Bus &bus, const Target &t);
int do_run(const Options &o, const Bus &bus, const Target &t);

}  // namespace tpcmd
