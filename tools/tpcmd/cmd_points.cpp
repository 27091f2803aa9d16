// points: fault coverage. Every test point of every target on the bus (the
// points its lists name and those its call sites passed), with the serving
// process, hits and trigs summed over the point's call sites, and which were
// never passed or never fired. With --since, the counts are what happened
// after a baseline: an earlier `points --json` document (from a file, or
// standard input for "-"), matched by target, pid and point, so a restarted
// daemon counts from zero; where no pid is known (no listing of the bus) a
// restart shows as counts below the baseline's, and counts from zero too. The targets are asked all
// at once, so a slow one costs its own deadline only; a target whose report comes back cut short,
// or that does not answer, is named (standard error, and the JSON) rather
// than left out silently. The interpreter's own point "tp_command_dbg:" is
// left out: tpcmd's own questions pass it.
#include "commands.h"
#include "report.h"

#include "json_writer.h"
#include "terminal_text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <tuple>

namespace tpcmd {
namespace {

constexpr char kOwnPoint[] = "tp_command_dbg:";

struct Row {
    std::string target;
    std::optional<pid_t> pid;  // unknown without the bus's listing
    std::string point;
    int hits = 0, trigs = 0;
};

using Key = std::tuple<std::string, std::optional<pid_t>, std::string>;

struct Baseline {
    std::map<Key, std::pair<int, int>> counts;  // hits and trigs by target, pid and point
    bool listed = true;  // its targets were found through the bus's listing (pids known)
};

// What one target said, or why it said nothing usable.
struct Answer {
    std::vector<Row> rows;
    std::string trouble;
};

tp_cmdblk show(int32_t section) {
    tp_cmdblk cmd = block(TP_CMD_SHOW);
    cmd.tpc_scmd = section;
    return cmd;
}

// The points of t: its lists' entries and its passed call sites.
Answer ask(const Bus &bus, const Target &t) {
    Answer a;
    try {
        const report::ShowReport listed =
            report::parse_show_report(send(bus, t, show(TP_SCMD_POINTS)));
        const report::ShowReport index =
            report::parse_show_report(send(bus, t, show(TP_SCMD_INDEX)));
        if (listed.truncated || index.truncated) {
            a.trouble = "the report of " + t.id + " (" + serving_process(t) +
                        ") came back cut short; its points are left out";
            return a;
        }
        std::map<std::string, Row> rows;
        for (const report::PointRow &p : listed.points)
            rows.emplace(p.point, Row{t.id, t.pid, p.point, 0, 0});
        for (const report::IndexRow &i : index.index) {
            Row &r = rows.try_emplace(i.point, Row{t.id, t.pid, i.point, 0, 0}).first->second;
            r.hits += i.hits;
            r.trigs += i.trigs;
        }
        rows.erase(kOwnPoint);
        for (auto &[point, r] : rows) a.rows.push_back(r);
    } catch (const Failure &f) {
        a.trouble = f.what();
    }
    return a;
}

// The baseline's counts by target, pid and point.
Baseline read_baseline(const std::string &from) {
    std::string text;
    if (from == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(from);
        if (!in) bad("cannot read the baseline " + from);
        // A read that fails (a folder opens, then fails with EISDIR) throws
        // from inside the stream buffer.
        try {
            text.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::ios_base::failure &) {
            bad("cannot read the baseline " + from + ": " + std::strerror(errno));
        }
    }
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    const std::string what = "the baseline " + (from == "-" ? "on standard input" : from);
    if (j.is_discarded() || !j.is_object() || !j.contains("points") || !j["points"].is_array())
        bad(what + " is not the JSON of 'tpcmd points --json'");
    if (j.value("since", false)) bad(what + " counts since a baseline itself; take a plain one");
    // A count that is no whole number a daemon counts would be cast to some
    // other number, and the counts since the baseline taken from that.
    const auto count = [&](const nlohmann::json &p, const char *key) {
        const nlohmann::json &v = p.at(key);
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX)
            bad(what + " holds " + key + " that are not a whole number from 0 to 2147483647");
        return static_cast<int>(v.get<int64_t>());
    };
    Baseline base;
    if (j.contains("listed") && !j["listed"].is_boolean())
        bad(what + " holds a listed that is not true or false");
    base.listed = j.value("listed", true);
    try {
        for (const nlohmann::json &p : j["points"]) {
            const nlohmann::json &pid = p.at("pid");
            base.counts[{p.at("target").get<std::string>(),
                         pid.is_null() ? std::nullopt : std::optional<pid_t>(pid.get<pid_t>()),
                         p.at("point").get<std::string>()}] = {count(p, "hits"), count(p, "trigs")};
        }
    } catch (const nlohmann::json::exception &) {
        bad(what + " holds a point without its target, pid, point, hits and trigs");
    }
    return base;
}

void write_keys(tools::JsonWriter &w, const char *name, const std::vector<Row> &rows,
                bool (*pick)(const Row &)) {
    w.key(name).begin_array();
    for (const Row &r : rows)
        if (pick(r))
            w.begin_object()
                .field("target", r.target)
                .field("pid", r.pid)
                .field("point", r.point)
                .end_object();
    w.end_array();
}

bool never_passed(const Row &r) { return r.hits == 0; }
bool never_fired(const Row &r) { return r.trigs == 0; }

void print(const Options &o, const std::vector<Row> &rows, const std::vector<Unanswered> &silent,
           size_t targets, bool listed) {
    if (o.json) {
        tools::JsonWriter w;
        w.begin_object().key("points").begin_array();
        for (const Row &r : rows)
            w.begin_object()
                .field("target", r.target)
                .field("pid", r.pid)
                .field("point", r.point)
                .field("hits", r.hits)
                .field("trigs", r.trigs)
                .end_object();
        w.end_array();
        write_keys(w, "never_passed", rows, never_passed);
        write_keys(w, "never_fired", rows, never_fired);
        w.key("silent").begin_array();
        for (const Unanswered &u : silent)
            w.begin_object().field("pid", u.pid).field("why", u.why).end_object();
        w.end_array()
            // A listed process that did not answer leaves its points out.
            .field("complete", silent.empty())
            .field("since", !o.since.empty())
            .field("listed", listed)
            .end_object()
            .print(out());
        return;
    }
    std::fprintf(out(), "%-24s %-8s %-31s %10s %8s\n", "TARGET", "PID", "POINT", "HITS", "TRIGS");
    size_t passed = 0, fired = 0;
    for (const Row &r : rows) {
        passed += r.hits > 0;
        fired += r.trigs > 0;
        std::fprintf(out(), "%-24s %-8s %-31s %10d %8d%s\n", tools::terminal_text(r.target).c_str(),
                     pid_text(r.pid).c_str(), tools::terminal_text(r.point).c_str(), r.hits,
                     r.trigs,
                     r.hits == 0    ? "  never passed"
                     : r.trigs == 0 ? "  never fired"
                                    : "");
    }
    std::fprintf(out(), "\n%zu points of %zu targets: %zu passed, %zu fired%s\n", rows.size(),
                 targets, passed, fired, o.since.empty() ? "" : " since the baseline");
}

}  // namespace

int do_points(const Options &o) {
    if (o.words.size() != 1) bad("points takes no further words");
    const Baseline base = o.since.empty() ? Baseline{} : read_baseline(o.since);
    Bus bus(o.timeout_s, !o.ask_all);
    const Census c = list_targets(bus, o.pid);
    // Keyed by pid on one side and by none on the other, no point would match
    // and every count since the daemons started would pass for new.
    if (!o.since.empty() && base.listed != c.listed)
        bad(base.listed ? "the baseline names its processes by pid, and this count knows no pids "
                          "(--ask-all, or a bus that lists none): take both the same way"
                        : "the baseline knows no pids (taken with --ask-all, or on a bus that "
                          "lists none), and this count does: take both the same way");
    std::vector<std::future<Answer>> asked;
    for (const Target &t : c.targets)
        asked.push_back(std::async(std::launch::async, ask, std::cref(bus), std::cref(t)));
    std::vector<Row> rows;
    std::vector<Unanswered> silent = c.unanswered;
    for (size_t i = 0; i < asked.size(); ++i) {
        Answer a = asked[i].get();
        if (!a.trouble.empty()) silent.push_back({c.targets[i].pid, a.trouble});
        for (Row &r : a.rows) {
            const auto b = base.counts.find({r.target, r.pid, r.point});
            // Counts below the baseline's are a process that started again
            // under the same key: everything it counted came after.
            if (b != base.counts.end() && r.hits >= b->second.first &&
                r.trigs >= b->second.second) {
                r.hits -= b->second.first;
                r.trigs -= b->second.second;
            }
            rows.push_back(r);
        }
    }
    for (const Unanswered &u : silent) std::fprintf(stderr, "tpcmd: %s\n", u.why.c_str());
    print(o, rows, silent, c.targets.size(), c.listed);
    return kOk;
}

}  // namespace tpcmd
