// Arming one point as activate and run do it: the request is made only
// when it can fire, as the target itself answers (the action, and by chance
// TP:chance and the action it wraps, resolve; the point is known or the
// operator said it may be pending), and is taken back when the target's
// registrations changed between the question and the activation. By chance,
// the action is armed through TP:chance with "P SEED ACTION ARG...", P as
// the library reads it and the seed the operator's or one drawn here.
#include "commands.h"

#include <random>

namespace tpcmd {
namespace {

std::string join(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

// Whether text is a probability TP:chance reads: "0", "1", "0.25", ".5"
// (at most nine decimals), no more than 1.
bool chance_ok(const std::string &text) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    if ((whole.empty() && frac.empty()) || frac.size() > 9) return false;
    if (!whole.empty() && whole != "0" && whole != "1") return false;
    if (frac.find_first_not_of("0123456789") != std::string::npos) return false;
    return whole != "1" || frac.find_first_not_of('0') == std::string::npos;
}

bool seed_ok(const std::string &text) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return text.size() < 20 || text <= "18446744073709551615";
}

// Asks t how point and action resolve; throws what would arm nothing.
ruved::report::PointQuery check(const Options &o, const Bus &bus, const Target &t,
                                const std::string &point, const std::string &action) {
    const ruved::report::PointQuery q = query_point(bus, t, point, action);
    if (!action.empty() && q.resolved.empty())
        throw Failure(kFailed, "action " + action + " resolves to no action of " + t.id +
                                   " (it has: " + join(q.actions) + ")");
    if (action.empty() && q.no_default)
        throw Failure(kFailed, "test point " + q.point + " of " + t.id +
                                   " has no default action, so a request naming none would "
                                   "inject nothing: name an ACTION (it has: " +
                                   join(q.actions) + ")");
    if (!q.known && !o.pending)
        throw Failure(kFailed, "no list of " + t.id + " names test point " + point +
                                   " and no call site has passed it (--pending arms it for its "
                                   "first pass)");
    return q;
}

}  // namespace

Armed arm_point(const Options &o, const Bus &bus, const Target &t, const std::string &point,
                const std::string &action, const std::vector<std::string> &args, bool alone) {
    Armed a;
    std::vector<std::string> words = args;
    std::string actid = action;
    if (!o.chance.empty()) {
        if (action.empty()) bad("--chance needs an ACTION to fire by chance");
        if (!chance_ok(o.chance))
            bad("--chance takes a number from 0 to 1 with at most nine decimals, not '" + o.chance +
                "'");
        if (!o.seed.empty() && !seed_ok(o.seed))
            bad("--seed takes a whole number from 0 to 2^64-1, not '" + o.seed + "'");
        a.seed = o.seed.empty() ? std::random_device()() : std::stoull(o.seed);
        words.insert(words.begin(), {o.chance, std::to_string(*a.seed), action});
        actid = "TP:chance";
    } else if (!o.seed.empty()) {
        bad("--seed goes with --chance");
    }
    tp_cmdblk cmd = block(TP_CMD_ACTIVATE);
    put_id(cmd.tpc_tpid, sizeof cmd.tpc_tpid, point, "test point id");
    if (!actid.empty()) put_id(cmd.tpc_actid, sizeof cmd.tpc_actid, actid, "action id");
    cmd.tpc_delay = o.delay;
    cmd.tpc_count = o.count;
    cmd.tpc_repeat = o.repeat;
    // The report shows the arguments on one line, and reads them back from it.
    for (const std::string &w : words)
        if (w.empty() || w.find_first_of(" \n") != std::string::npos)
            bad("an action argument must be one non-empty word on one line");
    // Past the most an activation keeps, the rest would be dropped unsaid.
    if (words.size() > TP_ARGC_MAX)
        bad("an action takes at most " + std::to_string(TP_ARGC_MAX) + " arguments" +
            (o.chance.empty() ? "" : ", the chance's three (P SEED ACTION) among them"));
    put_text(cmd.tpc_argvbuf, join(words), "the action arguments");
    cmd.tpc_argc = static_cast<int32_t>(words.size());

    // Nothing is armed that would count triggers and inject nothing: by
    // chance, also the draw's words and the action it wraps.
    const ruved::report::PointQuery q = check(o, bus, t, point, actid);
    if (alone && q.request != "none")
        throw Failure(kFailed, "test point " + q.point + " of " + t.id + " already has a" +
                                   (q.request == "active" ? "n " : " ") + q.request +
                                   " request; run would replace it and drop it at the end (tpcmd " +
                                   t.id + " disable " + q.point + " first)");
    if (q.resolved == "TP:chance") {
        if (words.size() < 3) bad("TP:chance takes P SEED ACTION [ARG...]");
        if (!chance_ok(words[0]))
            bad("the chance is a number from 0 to 1 with at most nine decimals, not '" + words[0] +
                "'");
        if (!seed_ok(words[1]))
            bad("the seed is a whole number from 0 to 2^64-1, not '" + words[1] + "'");
        if (check(o, bus, t, point, words[2]).resolved == "TP:chance")
            bad("TP:chance cannot fire TP:chance");
    }
    a.reply = send(bus, t, cmd);
    if (a.reply.find("Warning: Unresolved action") != std::string::npos) {
        // Its registrations changed since the question: take it back.
        disarm_point(bus, t, point);
        throw Failure(kFailed, "action " + actid + " no longer resolves in " + t.id +
                                   "; the request was taken back");
    }
    return a;
}

void disarm_point(const Bus &bus, const Target &t, const std::string &point) {
    tp_cmdblk cmd = block(TP_CMD_DISARM);
    put_id(cmd.tpc_tpid, sizeof cmd.tpc_tpid, point, "test point id");
    const std::string reply = send(bus, t, cmd);
    if (reply.empty())
        throw Failure(kFailed, "target " + t.id +
                                   " gave no answer to disable POINT (its library predates "
                                   "disabling one point)");
}

}  // namespace tpcmd
