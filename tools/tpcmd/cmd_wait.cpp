// wait: polls a point's counts until it reaches the operator's number.
// What is counted starts when the point's newest request was armed, so that
// a wait cannot pass on what the point did before; --total counts since the
// daemon started instead. Counts are summed over the point's call sites.
#include "commands.h"
#include "failure.h"

#include "json_writer.h"
#include "terminal_text.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace tpcmd {
namespace {

// Accepts a leading part of keyword, down to one letter: "t" and "trig" both fit "trigs". The
// empty word is excluded because it would fit everything.
bool abbreviates(const std::string &word, const char *keyword) {
    return !word.empty() && std::string(keyword).rfind(word, 0) == 0;
}

}  // namespace

int do_wait(const Options &o, const Bus &bus, const Target &t) {
    const std::vector<std::string> &w = o.words;
    if (w.size() != 5) bad("wait takes POINT hits|trigs N");
    const std::string &point = w[2];
    // Both spellings are needed: "trigger" begins "triggers" but not "trigs".
    const bool trigs = abbreviates(w[3], "trigs") || abbreviates(w[3], "triggers");
    if (!trigs && !abbreviates(w[3], "hits"))
        bad("wait counts 'hits' or 'trigs', not '" + w[3] + "'");
    // A goal of 0 is met by the first poll, though without --total the point must still have been
    // armed.
    const int goal = number(w[4], "N", 0, 0x7FFFFFFF);
    const char *what = trigs ? "trigs" : "hits";
    const char *since = o.total ? "in all" : "since armed";
    // Set once for the whole wait, so time spent in the queries counts too. The steady clock keeps
    // a change of the system time from moving it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
    const bool progress = !o.json && isatty(2);
    ruved::report::PointQuery q;
    ruved::report::Counts c;
    for (int round = 0;; ++round) {
        q = query_point(bus, t, point, "");
        // Tested in each round, and fails at once instead of running into the timeout. A point can
        // pass this and still have request "none"; it is then polled on, and the timeout message
        // says so.
        if (!o.total && !q.armed)
            throw Failure(kFailed, "test point " + q.point + " of " + t.id +
                                       " has no request to count from: it was never armed "
                                       "(--total counts since the daemon started)");
        c = o.total ? q.total : q.since_armed;
        const int have = trigs ? c.trigs : c.hits;
        // Comes before the deadline test, so a goal reached by the last poll counts even if the
        // time has run out.
        if (have >= goal) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Moves off the progress line, so that the failure message does not run into it.
            if (progress) std::fputc('\n', stderr);
            std::string state;
            if (!o.total && q.request == "none") state = " (its request is no longer armed)";
            throw Failure(kTimeout, "timed out after " + std::to_string(o.timeout_s) +
                                        " s: " + q.point + " has " + std::to_string(have) + " " +
                                        what + " " + since + ", waiting for " +
                                        std::to_string(goal) + state);
        }
        // First true in round 19, after 19 pauses of 50 ms, so a wait under about a second shows
        // no progress. The leading \r redraws the same line.
        if (progress && round % 20 == 19)
            std::fprintf(stderr, "\rwaiting: %s %d/%d %s %s", tools::terminal_text(q.point).c_str(),
                         have, goal, what, since);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Returns to the line's start and erases it, leaving no progress text beside the result.
    if (progress) std::fputs("\r\033[K", stderr);
    if (o.json) {
        tools::JsonWriter w;
        w.begin_object().field("target", t.id).field("pid", t.pid).field("point", q.point);
        // Says which count hits and trigs below hold; with --total they equal those in the total
        // object.
        w.field("counted", o.total ? "total" : "since-armed");
        w.field("hits", c.hits).field("trigs", c.trigs);
        w.key("total").begin_object().field("hits", q.total.hits).field("trigs", q.total.trigs);
        w.end_object().end_object().print(out());
    } else {
        std::fprintf(out(), "%s: %d hits, %d trigs %s\n", tools::terminal_text(q.point).c_str(),
                     c.hits, c.trigs, since);
    }
    return kOk;
}

}  // namespace tpcmd
