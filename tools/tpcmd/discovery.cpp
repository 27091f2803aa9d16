// Asking the bus's processes for their targets in parallel: with the bus's
// listing, a few worker threads take the processes one by one; without it,
// one request reaches them all and each answer comes as it is sent. The
// caller waits on the answers with its own deadline and may leave threads
// behind, which keep their state alive through a shared pointer and end
// with their request's wait.
#include "discovery.h"

#include "failure.h"
#include "report.h"
#include "thread_safety.h"

#include <ruved/rasc.h>
#include <ruved/tp_report.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace tpcmd {
namespace {

// Concurrent questions at most: the broker bounds a process's connections.
constexpr size_t kWorkers = 16;

std::atomic<int> g_outstanding{0};

// The type-1 subscriptions on the bus: which processes a request to an
// object id reaches (every one whose range covers it).
class Subscriptions {
public:
    Subscriptions() {
        for (const isc_subinfo_t &s : Bus::subscribers(RASC_TY_TP))
            entries_.push_back({s.pid, s.id1, s.id2});
    }
    // The processes a request to oid reaches, in pid order.
    std::vector<pid_t> reached(uint32_t oid) const {
        std::set<pid_t> pids;
        for (const Entry &e : entries_)
            if (e.lo <= oid && oid <= e.hi) pids.insert(e.pid);
        return {pids.begin(), pids.end()};
    }
    // Whether a request to oid reaches pid.
    bool reaches(uint32_t oid, pid_t pid) const {
        const std::vector<pid_t> r = reached(oid);
        return oid != 0 && std::find(r.begin(), r.end(), pid) != r.end();
    }
    // Every process, in the bus's order, and the object ids it subscribed
    // alone (lo = hi, not 0).
    std::vector<std::pair<pid_t, std::vector<uint32_t>>> processes() const {
        std::vector<std::pair<pid_t, std::vector<uint32_t>>> out;
        for (const Entry &e : entries_) {
            auto it =
                std::find_if(out.begin(), out.end(), [&](auto &p) { return p.first == e.pid; });
            if (it == out.end()) it = out.insert(out.end(), {e.pid, {}});
            if (e.lo == e.hi && e.lo != 0) it->second.push_back(e.lo);
        }
        return out;
    }

private:
    struct Entry {
        pid_t pid;
        uint32_t lo, hi;
    };
    std::vector<Entry> entries_;
};

// One process to ask, and what it answered.
struct Question {
    pid_t pid = 0;
    uint32_t via = 0;  // the object id the question goes to; 0: none of its own
    bool done = false;
    bool answered = false;
    std::vector<Target> targets;
    std::string why;      // when not answered: the sentence an operator reads
    bool no_bus = false;  // the bus itself went away
};

struct Round {
    ruved::detail::Mutex mu;
    std::condition_variable_any cv;
    const std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::vector<Question> questions GUARDED_BY(mu);
    size_t next GUARDED_BY(mu) = 0;  // the next question to take
    size_t open GUARDED_BY(mu) = 0;  // questions not done (asking everyone: 1 until the
                                     // request failed)
    std::chrono::milliseconds slowest GUARDED_BY(mu){0};  // the longest an answer took
};

// A short deadline stretches to this many times the slowest answer, so that
// on a loaded machine the processes that do answer are not taken for silent.
constexpr int kSlowFactor = 3;

std::string seconds_text(std::chrono::milliseconds ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return b;
}

// The processes to ask (only pid, when given), each through an object id
// that reaches it alone when it has one.
std::vector<Question> questions_for(const Subscriptions &subs, std::optional<pid_t> only) {
    std::vector<Question> qs;
    for (const auto &[pid, ids] : subs.processes()) {
        if (only && pid != *only) continue;
        Question q;
        q.pid = pid;
        const auto own = std::find_if(ids.begin(), ids.end(),
                                      [&](uint32_t h) { return subs.reached(h).size() == 1; });
        q.via = own != ids.end() ? *own : ids.empty() ? 0 : ids.front();
        qs.push_back(q);
    }
    return qs;
}

// Asks q's process for its targets (no lock held). A target is believed only
// under an object id that reaches that process.
void ask(const Bus &bus, Question &q, const Subscriptions &subs) {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_TARGETS;
    cmd.tpc_hndl = q.via;
    try {
        const std::string text = bus.command(q.via, cmd, "process " + std::to_string(q.pid));
        for (const ruved::report::TargetRow &row : ruved::report::parse_show_report(text).targets)
            if (subs.reaches(row.handle, q.pid))
                q.targets.push_back(
                    Target{row.id, row.handle, q.pid, subs.reached(row.handle).size() > 1});
        q.answered = true;
    } catch (const Failure &f) {
        q.no_bus = f.code == kNoBus;
        q.why = f.what();
    }
}

// Starts the workers over the questions and returns the round they share.
std::shared_ptr<Round> start(const Bus &bus, std::vector<Question> qs,
                             std::shared_ptr<const Subscriptions> subs) {
    auto round = std::make_shared<Round>();
    const size_t workers = std::min(kWorkers, qs.size());
    {
        ruved::detail::MutexLock g(round->mu);
        round->open = qs.size();
        round->questions = std::move(qs);
    }
    for (size_t w = 0; w < workers; ++w) {
        ++g_outstanding;
        std::thread([round, bus, subs] {
            for (;;) {
                Question q;
                size_t i;
                {
                    ruved::detail::MutexLock g(round->mu);
                    if (round->next == round->questions.size()) break;
                    i = round->next++;
                    q = round->questions[i];
                }
                ask(bus, q, *subs);
                ruved::detail::MutexLock g(round->mu);
                if (q.answered)
                    round->slowest = std::max(round->slowest,
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - round->began));
                q.done = true;
                round->questions[i] = std::move(q);
                --round->open;
                round->cv.notify_all();
            }
            --g_outstanding;
        }).detach();
    }
    return round;
}

// One "show targets" to every process at once (object id 0): each answer
// becomes an answered question of an unknown process. The round ends at its
// deadline, or at once when the request itself failed.
std::shared_ptr<Round> start_everyone(const Bus &bus) {
    auto round = std::make_shared<Round>();
    {
        ruved::detail::MutexLock g(round->mu);
        round->open = 1;
    }
    ++g_outstanding;
    std::thread([round, bus] {
        const auto take = [round](const std::string &text) {
            Question q;
            q.done = q.answered = true;
            for (const ruved::report::TargetRow &row :
                 ruved::report::parse_show_report(text).targets)
                q.targets.push_back(Target{row.id, row.handle, std::nullopt, false});
            ruved::detail::MutexLock g(round->mu);
            round->slowest =
                std::max(round->slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - round->began));
            round->questions.push_back(std::move(q));
            round->cv.notify_all();
        };
        tp_cmdblk cmd{};
        cmd.tpc_cmd = TP_CMD_SHOW;
        cmd.tpc_scmd = TP_SCMD_TARGETS;
        try {
            bus.ask_everyone(cmd, take);
        } catch (const Failure &f) {
            ruved::detail::MutexLock g(round->mu);
            if (f.code == kNoBus) {
                Question q;
                q.no_bus = true;
                q.why = f.what();
                round->questions.push_back(q);
            }
            round->open = 0;
            round->cv.notify_all();
        }
        --g_outstanding;
    }).detach();
    return round;
}

// Marks every target whose handle two answers name as shared.
void mark_shared(std::vector<Question> &qs) {
    std::map<uint32_t, int> answers_naming;
    for (const Question &q : qs) {
        std::set<uint32_t> handles;
        for (const Target &t : q.targets) handles.insert(t.handle);
        for (uint32_t h : handles) ++answers_naming[h];
    }
    for (Question &q : qs)
        for (Target &t : q.targets) t.shared = answers_naming[t.handle] > 1;
}

// Waits until every question is done, enough says that enough is known of
// them, or the deadline passes: base after the round began, stretched to
// kSlowFactor times the slowest answer, never past cap. Returns a copy of the
// questions, those not done marked as not answered within the wait.
template <typename Enough>
std::vector<Question> await(Round &round, std::chrono::milliseconds base,
                            std::chrono::milliseconds cap, Enough enough) {
    ruved::detail::MutexLock g(round.mu);
    std::chrono::milliseconds waited = base;
    for (;;) {
        waited = std::min(cap, std::max(base, kSlowFactor * round.slowest));
        if (round.open == 0 || enough(round.questions) ||
            std::chrono::steady_clock::now() >= round.began + waited)
            break;
        round.cv.wait_until(g, round.began + waited);
    }
    std::vector<Question> qs = round.questions;
    for (Question &q : qs) {
        if (q.no_bus) throw Failure(kNoBus, q.why);
        if (!q.done)
            q.why = "process " + std::to_string(q.pid) + " did not answer within " +
                    seconds_text(waited);
    }
    return qs;
}

std::string pids_text(const std::vector<pid_t> &pids) {
    std::string s;
    for (size_t i = 0; i < pids.size(); ++i)
        s += (i == 0 ? "" : i + 1 == pids.size() ? " and " : ", ") + std::to_string(pids[i]);
    return s;
}

std::vector<Target> serving(const std::vector<Question> &qs, const std::string &id) {
    std::vector<Target> out;
    for (const Question &q : qs)
        for (const Target &t : q.targets)
            if (t.id == id) out.push_back(t);
    return out;
}

std::string handles_text(const std::vector<Target> &ts) {
    std::vector<std::string> hs;
    for (const Target &t : ts) hs.push_back(handle_text(t.handle));
    std::string s;
    for (size_t i = 0; i < hs.size(); ++i)
        s += (i == 0 ? "" : i + 1 == hs.size() ? " and " : ", ") + hs[i];
    return s;
}

std::vector<pid_t> silent(const std::vector<Question> &qs) {
    std::vector<pid_t> out;
    for (const Question &q : qs)
        if (!q.answered) out.push_back(q.pid);
    return out;
}

// The lookup of find_target without the bus's listing.
Target find_by_asking_everyone(const Bus &bus, const std::string &id) {
    const std::chrono::milliseconds cap = std::chrono::seconds(bus.timeout_s());
    const auto round = start_everyone(bus);
    // Everyone gets the short deadline, so that a second claimant is seen;
    // a target not named by then gets the listing's.
    std::vector<Question> qs = await(*round, std::min(kLookupWait, cap), cap,
                                     [](const std::vector<Question> &) { return false; });
    if (serving(qs, id).empty())
        qs = await(*round, std::min(kListWait, cap), cap,
                   [&](const std::vector<Question> &now) { return !serving(now, id).empty(); });
    mark_shared(qs);
    const std::vector<Target> found = serving(qs, id);
    if (found.empty())
        throw Failure(kUnknownTarget, "unknown target " + id +
                                          ": no process that answered serves it (tpcmd list "
                                          "shows the targets on the bus)");
    if (found.size() > 1)
        throw Failure(kFailed, "target " + id + " is claimed by " + std::to_string(found.size()) +
                                   " processes, under handles " + handles_text(found));
    if (found.front().shared)
        throw Failure(kFailed, "target " + id + ": more than one process answered for its handle " +
                                   handle_text(found.front().handle) +
                                   ", so the bus cannot address one of them alone");
    return found.front();
}

}  // namespace

bool questions_outstanding() { return g_outstanding.load() > 0 || Bus::serving(); }

std::string pid_text(std::optional<pid_t> pid) { return pid ? std::to_string(*pid) : "-"; }

void need_listing_for_pid(const Bus &bus, std::optional<pid_t> pid) {
    if (pid && !bus.lists())
        throw Failure(kBadParameter,
                      "--pid needs the bus's listing of its subscribers, which tpcmd does not "
                      "use here (--ask-all, or a bus that lists none)");
}

std::string serving_process(const Target &t) {
    return t.pid ? "pid " + std::to_string(*t.pid) : "handle " + handle_text(t.handle);
}

Census list_targets(const Bus &bus, std::optional<pid_t> pid) {
    need_listing_for_pid(bus, pid);
    const std::chrono::milliseconds cap = std::chrono::seconds(bus.timeout_s());
    if (!bus.lists()) {
        const auto round = start_everyone(bus);
        std::vector<Question> qs = await(*round, std::min(kListWait, cap), cap,
                                         [](const std::vector<Question> &) { return false; });
        mark_shared(qs);
        Census c;
        c.listed = false;
        for (const Question &q : qs)
            c.targets.insert(c.targets.end(), q.targets.begin(), q.targets.end());
        return c;
    }
    const auto subs = std::make_shared<const Subscriptions>();
    const auto round = start(bus, questions_for(*subs, std::nullopt), subs);
    Census c;
    const auto all = [](const std::vector<Question> &) { return false; };
    for (const Question &q : await(*round, std::min(kListWait, cap), cap, all)) {
        if (q.answered)
            c.targets.insert(c.targets.end(), q.targets.begin(), q.targets.end());
        else
            c.unanswered.push_back(Unanswered{q.pid, q.why});
    }
    if (pid) {
        std::erase_if(c.targets, [&](const Target &t) { return t.pid != *pid; });
        std::erase_if(c.unanswered, [&](const Unanswered &u) { return u.pid != *pid; });
    }
    return c;
}

Target find_target(const Bus &bus, const std::string &id, std::optional<pid_t> pid) {
    need_listing_for_pid(bus, pid);
    if (!bus.lists()) return find_by_asking_everyone(bus, id);
    const std::chrono::milliseconds cap = std::chrono::seconds(bus.timeout_s());
    const auto subs = std::make_shared<const Subscriptions>();
    const auto round = start(bus, questions_for(*subs, pid), subs);
    // Everyone gets the short deadline, so that a second claimant is seen.
    std::vector<Question> qs = await(*round, std::min(kLookupWait, cap), cap,
                                     [](const std::vector<Question> &) { return false; });
    std::vector<Target> found = serving(qs, id);
    if (found.empty() && !silent(qs).empty()) {
        // Only a process that has not answered may serve it: wait for those,
        // until one of them does.
        qs = await(*round, cap, cap,
                   [&](const std::vector<Question> &now) { return !serving(now, id).empty(); });
        found = serving(qs, id);
    }
    const std::string who = pid ? " in process " + std::to_string(*pid) : "";
    if (found.empty()) {
        const std::vector<pid_t> quiet = silent(qs);
        if (!quiet.empty())
            throw Failure(kTimeout, "target " + id + " not found" + who + ": process" +
                                        (quiet.size() > 1 ? "es " : " ") + pids_text(quiet) +
                                        " did not answer within " +
                                        std::to_string(bus.timeout_s()) + " s");
        throw Failure(kUnknownTarget,
                      "unknown target " + id + who + " (tpcmd list shows the targets on the bus)");
    }
    if (found.size() > 1) {
        std::vector<pid_t> pids;
        for (const Target &t : found) pids.push_back(*t.pid);
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        throw Failure(
            kFailed,
            "target " + id + " is claimed by " +
                (pids.size() > 1 ? "processes " + pids_text(pids) + " (--pid chooses one)"
                                 : "process " + pids_text(pids) + " under more than one handle"));
    }
    const Target &t = found.front();
    if (t.shared)
        throw Failure(kFailed, "target " + id + ": processes " +
                                   pids_text(subs->reached(t.handle)) + " subscribed its handle " +
                                   handle_text(t.handle) +
                                   ", so the bus cannot address one of them alone");
    if (!pid)
        for (const Question &q : qs)
            if (!q.answered)
                std::fprintf(stderr, "tpcmd: %s (it might serve %s too)\n", q.why.c_str(),
                             id.c_str());
    return t;
}

}  // namespace tpcmd
