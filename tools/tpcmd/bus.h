// tpcmd's side of the message bus: finding the process that serves a
// target, sending it a test point command and reading the reply text, and
// sending a resource-monitor command to a process.
//
// A target is found by asking every process that holds a test point
// subscription for its target list ("show targets"), addressed by one of its
// subscribed handles. The bus addresses object ids, not processes: two
// processes that subscribed the same handle cannot be told apart, and a
// target behind such a handle is refused rather than reached by chance.
#pragma once

#include <ruved/tp_cmd.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tpcmd {

struct Target {
    std::string id;       // target id, e.g. "portmgr0:main"
    uint32_t handle = 0;  // its handle in the serving process
    pid_t pid = 0;        // the serving process
    bool shared = false;  // another process subscribed the same handle
};

class Bus {
public:
    // Joins the bus at the socket ISC_SOCKET names; throws kNoBus.
    explicit Bus(int timeout_s);

    // Every target of every process on the bus, in the bus's order.
    std::vector<Target> targets();
    // The target named id; throws kUnknownTarget, or kFailed for a shared
    // handle.
    Target find(const std::string &id);
    // Sends cmd to the process serving t and returns the reply text.
    std::string command(const Target &t, tp_cmdblk cmd);
    // Starts (on) or stops memory-allocation tracing in process pid.
    void mtrace(pid_t pid, bool on, const std::string &name);

private:
    std::string send_tp(uint32_t oid, const tp_cmdblk &cmd, const std::string &who);
    int32_t isch_;
    int timeout_s_;
};

}  // namespace tpcmd
