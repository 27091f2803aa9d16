/* ruved/tp_scope.hpp: C++ helpers for a daemon's own unit tests (header only;
 * nothing here is exported by the library).
 *
 * ruved::ScopedArm arms a test point of the process's own target for the
 * length of a scope, through tp_command as an operator's command would, and
 * disarms the target when the scope ends. ruved::tp_counts reads a point's
 * hit and trigger counts from the target's run-time index.
 *
 *   {
 *       ruved::ScopedArm arm("portmgr0:main", "link:down", "TP:verify", {.count = 2});
 *       ASSERT_TRUE(arm.armed()) << arm.reply();
 *       run_the_code_under_test();
 *       EXPECT_EQ(ruved::tp_counts("portmgr0:main", "link:down").trigs, 1);
 *   }   // the target's requests are gone here
 *
 * Leaving a scope disables the target, which drops every request of its
 * handle: scopes of the same target do not nest. Call these from one thread
 * at a time; testpoint may run on others meanwhile.
 */
#ifndef RUVED_TP_SCOPE_HPP
#define RUVED_TP_SCOPE_HPP

#include <ruved/tp_cmd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace ruved {

// How an armed point fires: let `delay` hits pass, fire on `count` hits,
// then `repeat` more such rounds (-1: for ever).
struct ArmParams {
    int delay = 0;
    int count = 1;
    int repeat = 0;
    const char *args = "";  // the action's arguments, separated by blanks
};

namespace detail_scope {

// Runs one command for target; its reply text.
inline std::string run(tp_cmdblk cmd, const char *target) {
    std::snprintf(cmd.tpc_tid, sizeof cmd.tpc_tid, "%s", target);
    std::vector<char> reply(16392);
    const int32_t n = tp_command(reply.data(), static_cast<uint32_t>(reply.size()), &cmd);
    return std::string(reply.data(), n > 0 ? std::strlen(reply.data()) : 0);
}

}  // namespace detail_scope

struct TpCounts {
    int hits = 0;
    int trigs = 0;
};

// The hit and trigger counts of point in target's run-time index, summed
// over the point's call sites; zero when it was never hit.
inline TpCounts tp_counts(const char *target, const char *point) {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_INDEX;
    std::istringstream in(detail_scope::run(cmd, target));
    TpCounts sum;
    // Index rows: "%-10s " with "hits/trigs", the target in 15 columns, a
    // blank, the point's id.
    for (std::string line; std::getline(in, line);) {
        int hits, trigs;
        if (line.size() < 28 || std::sscanf(line.c_str(), "%d/%d", &hits, &trigs) != 2) continue;
        std::istringstream rest(line.substr(27));
        std::string id;
        if (rest >> id && id == point) {
            sum.hits += hits;
            sum.trigs += trigs;
        }
    }
    return sum;
}

// Arms point of target with action (empty: the point's default action) for
// the life of the object.
class ScopedArm {
public:
    ScopedArm(const char *target, const char *point, const char *action = "", ArmParams p = {})
        : target_(target) {
        tp_cmdblk cmd{};
        cmd.tpc_cmd = TP_CMD_ACTIVATE;
        std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", point);
        std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "%s", action);
        cmd.tpc_delay = p.delay;
        cmd.tpc_count = p.count;
        cmd.tpc_repeat = p.repeat;
        std::snprintf(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf, "%s", p.args);
        std::istringstream words(p.args);
        for (std::string w; words >> w;) ++cmd.tpc_argc;
        reply_ = detail_scope::run(cmd, target);
    }
    ~ScopedArm() {
        tp_cmdblk cmd{};
        cmd.tpc_cmd = TP_CMD_DISABLE;
        detail_scope::run(cmd, target_.c_str());
    }
    ScopedArm(const ScopedArm &) = delete;
    ScopedArm &operator=(const ScopedArm &) = delete;

    // Whether the request was made ("Test point ... activated", possibly
    // after a warning that the action is unknown).
    bool armed() const { return reply_.find(" activated\n") != std::string::npos; }
    // The interpreter's reply to the activation.
    const std::string &reply() const { return reply_; }

private:
    std::string target_;
    std::string reply_;
};

}  // namespace ruved

#endif /* RUVED_TP_SCOPE_HPP */
