// tpcmd's subcommands. main reads the command line into Options and runs
// one entry of a table: a bus-wide command (list, mtrace) or a command to
// one target (show, activate, enable, disable, wait), which gets the bus and
// the target found for it. Each returns tpcmd's exit status, or throws a
// Failure.
#pragma once

#include "bus.h"
#include "discovery.h"

#include <ruved/tp_report.hpp>

#include <sys/types.h>

#include <cstdio>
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
    int32_t delay = 0, count = 1, repeat = 0;
    std::vector<std::string> words;  // TARGET VERB ... or list / mtrace ...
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

// Sends cmd to t and returns the reply text.
std::string send(const Bus &bus, const Target &t, tp_cmdblk cmd);

// How t resolves point and action, the point's request and its counts;
// throws when the target cannot answer the question.
ruved::report::PointQuery query_point(const Bus &bus, const Target &t, const std::string &point,
                                      const std::string &action);

int do_list(const Options &o);
int do_mtrace(const Options &o);

int do_show(const Options &o, const Bus &bus, const Target &t);
int do_activate(const Options &o, const Bus &bus, const Target &t);
int do_enable(const Options &o, const Bus &bus, const Target &t);
int do_disable(const Options &o, const Bus &bus, const Target &t);
int do_wait(const Options &o, const Bus &bus, const Target &t);

}  // namespace tpcmd
