/* ruved/tp_scope.hpp: C++ helpers for a daemon's own unit tests (header only;
 * nothing here is exported by the library).
 *
 * ruved::ScopedArm arms a test point of the process's own target for the
 * length of a scope, through tp_command as an operator's command would, and
 * disarms that point, and only that point, when the scope ends; scopes that
 * arm different points of one target nest. It refuses (armed() false, the
 * reason in reply()) what would arm nothing that fires: an unknown target, an
 * action id that resolves to no action of the target, a point that no
 * registered list names and no call site has passed yet (unless
 * ArmParams::pending says it may wait for its first pass), and a point that an
 * enclosing ScopedArm holds. counts() reads what the point did since this
 * scope armed it; ruved::tp_counts reads its counts since the daemon started.
 * With ArmParams::chance the action fires by chance (its trigs count the
 * hits on which it ran); a daemon whose library has no TP:chance refuses it.
 *
 *   {
 *       ruved::ScopedArm arm("portmgr0:main", "link:down", "TP:verify", {.count = 2});
 *       ASSERT_TRUE(arm.armed()) << arm.reply();
 *       run_the_code_under_test();
 *       EXPECT_EQ(arm.counts().trigs, 1);
 *   }   // link:down's request is gone here
 *
 * Call these from one thread at a time; testpoint may run on others meanwhile.
 */
#ifndef RUVED_TP_SCOPE_HPP
#define RUVED_TP_SCOPE_HPP

#include <ruved/tp_cmd.h>
#include <ruved/tp_report.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ruved {

// How an armed point fires: let `delay` hits pass, fire on `count` hits,
// then `repeat` more such rounds (-1: for ever). A chance below 1 fires the
// action on each of those hits with that probability only (through
// TP:chance, drawing with seed: the same seed makes the same decisions).
struct ArmParams {
    int delay = 0;
    int count = 1;
    int repeat = 0;
    const char *args = "";  // the action's arguments, separated by blanks
    bool pending = false;   // the point may be one that nothing has filed yet
    double chance = 1;      // 0 to 1
    unsigned long long seed = 0;
};

using TpCounts = report::Counts;

namespace detail_scope {

// Runs one command for target; its reply text.
inline std::string run(tp_cmdblk cmd, const char *target) {
    std::snprintf(cmd.tpc_tid, sizeof cmd.tpc_tid, "%s", target);
    std::vector<char> reply(16392);
    const int32_t n = tp_command(reply.data(), static_cast<uint32_t>(reply.size()), &cmd);
    return std::string(reply.data(), n > 0 ? std::strlen(reply.data()) : 0);
}

inline tp_cmdblk point_cmd(int32_t code, const char *point, const char *action = "") {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", point);
    std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "%s", action);
    return cmd;
}

// The (target, full point id) pairs that live scopes hold.
inline std::vector<std::pair<std::string, std::string>> &held() {
    static std::vector<std::pair<std::string, std::string>> v;
    return v;
}

// The activation's action id and argument text for action with p: the
// action itself, or TP:chance with "P SEED ACTION" before the arguments (P
// written with a '.' in every locale, as TP:chance reads it).
inline std::pair<std::string, std::string> command_words(const char *action, const ArmParams &p) {
    const double ppb = p.chance * 1e9 + 0.5;  // in parts per billion, rounded
    if (!(ppb < 1e9)) return {action, p.args};
    char draw[48];
    std::snprintf(draw, sizeof draw, "0.%09lu %llu ", static_cast<unsigned long>(ppb), p.seed);
    return {"TP:chance", draw + std::string(action) + (*p.args != '\0' ? " " : "") + p.args};
}

// Why the argument text cannot go into a command block whole, or empty: an
// activation keeps at most TP_ARGC_MAX words of at most 63 characters in all.
inline std::string args_problem(const std::string &args) {
    size_t n = 0;
    std::istringstream words(args);
    for (std::string w; words >> w;) ++n;
    if (args.size() >= sizeof(tp_cmdblk::tpc_argvbuf))
        return "the action arguments (with a chance's draw) are longer than 63 characters\n";
    if (n > TP_ARGC_MAX) return "more than 16 action arguments (with a chance's three)\n";
    return "";
}

inline std::string join(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

}  // namespace detail_scope

// The hit and trigger counts of point in target's run-time index, summed
// over the point's call sites since the daemon started; zero when it was
// never hit.
inline TpCounts tp_counts(const char *target, const char *point) {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_INDEX;
    return report::counts_of(report::parse_show_report(detail_scope::run(cmd, target)), point);
}

// Arms point of target with action (empty: the point's default action) for
// the life of the object.
class ScopedArm {
public:
    ScopedArm(const char *target, const char *point, const char *action = "", ArmParams p = {})
        : target_(target) {
        const std::string answer =
            detail_scope::run(detail_scope::point_cmd(TP_CMD_QUERY, point, action), target);
        const report::PointQuery q = report::parse_point_query(answer);
        if (!q.complete) {
            reply_ = answer;  // the unknown target, or the parameter problem, as said
            return;
        }
        point_ = q.point;
        if (!refusal(q, action, p).empty()) return;
        const auto [actid, args] = detail_scope::command_words(action, p);
        if (reply_ = detail_scope::args_problem(args); !reply_.empty()) return;
        tp_cmdblk cmd = detail_scope::point_cmd(TP_CMD_ACTIVATE, point, actid.c_str());
        cmd.tpc_delay = p.delay;
        cmd.tpc_count = p.count;
        cmd.tpc_repeat = p.repeat;
        std::snprintf(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf, "%s", args.c_str());
        std::istringstream words(args);
        for (std::string w; words >> w;) ++cmd.tpc_argc;
        reply_ = detail_scope::run(cmd, target);
        if (reply_.find(" activated\n") == std::string::npos) return;
        armed_ = true;
        detail_scope::held().emplace_back(target_, point_);
        // Registrations may have changed since the query.
        if (reply_.find("Warning: Unresolved action") != std::string::npos) release();
    }
    ~ScopedArm() { release(); }
    ScopedArm(const ScopedArm &) = delete;
    ScopedArm &operator=(const ScopedArm &) = delete;

    // Whether the request was made and can fire.
    bool armed() const { return armed_; }
    // The interpreter's reply to the activation, or why it was not made.
    const std::string &reply() const { return reply_; }
    // What the point did since this scope armed it (since the newest arming
    // of the point, should another command have armed it again meanwhile).
    TpCounts counts() const {
        const report::PointQuery q = report::parse_point_query(detail_scope::run(
            detail_scope::point_cmd(TP_CMD_QUERY, point_.c_str()), target_.c_str()));
        return armed_ ? q.since_armed : TpCounts{};
    }

private:
    // The reason the request must not be made, also stored in reply_.
    const std::string &refusal(const report::PointQuery &q, const char *action,
                               const ArmParams &p) {
        const auto &h = detail_scope::held();
        if (*action != '\0' && q.resolved.empty())
            reply_ = "action " + q.action + " resolves to no action of " + target_ +
                     " (it has: " + detail_scope::join(q.actions) + ")\n";
        else if (*action == '\0' && q.no_default)
            reply_ = "test point " + q.point + " of " + target_ +
                     " has no default action, so a request naming none would inject nothing\n";
        else if (!(p.chance >= 0 && p.chance <= 1))
            reply_ = "ArmParams::chance lies outside 0 to 1\n";
        else if (p.chance < 1 && *action == '\0')
            reply_ = "ArmParams::chance needs an action to fire by chance\n";
        else if (!q.known && !p.pending)
            reply_ = "no list of " + target_ + " names test point " + q.point +
                     " and no call site has passed it (ArmParams::pending arms it anyway)\n";
        else if (std::find(h.begin(), h.end(), std::make_pair(target_, point_)) != h.end())
            reply_ =
                "test point " + point_ + " of " + target_ + " is armed by an enclosing ScopedArm\n";
        return reply_;
    }

    void release() {
        if (!armed_) return;
        armed_ = false;
        detail_scope::run(detail_scope::point_cmd(TP_CMD_DISARM, point_.c_str()), target_.c_str());
        auto &h = detail_scope::held();
        h.erase(std::find(h.begin(), h.end(), std::make_pair(target_, point_)));
    }

    std::string target_;
    std::string point_;  // the full id
    std::string reply_;
    bool armed_ = false;
};

}  // namespace ruved

#endif /* RUVED_TP_SCOPE_HPP */
