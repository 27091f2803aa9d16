// tpcmd's side of the message bus: a bare registration, the broker's listing
// of subscribers where the bus has one (the host bus; a controller's may
// not), test point commands sent to one object id and their reply texts, one
// test point command to every subscriber at once, and resource-monitor
// commands to one process. Every request waits at most the operator's
// --timeout; object id 0, which every subscriber of a type receives, is
// addressed only by ask_everyone, on purpose.
#pragma once

#include <ruved/tp_cmd.h>
#include <tvo/isc_host.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tpcmd {

class Bus {
public:
    // Joins the bus at the socket ISC_SOCKET names; throws kNoBus. With
    // use_listing false, the bus's listing of subscribers is not used even
    // where there is one.
    explicit Bus(int timeout_s, bool use_listing = true);

    // Whether subscribers() may be asked: the bus lists its subscribers and
    // the operator did not forgo it.
    bool lists() const { return lists_; }
    // The subscription entries of type ty, all of them; throws kFailed when
    // the bus cannot list them whole. Only when lists().
    static std::vector<isc_subinfo_t> subscribers(uint32_t ty);
    // Sends cmd to the subscribers of object id oid and returns the reply
    // text; who names the addressee in failures. Safe to call from several
    // threads at once.
    std::string command(uint32_t oid, const tp_cmdblk &cmd, const std::string &who) const;
    // Sends cmd to every process that subscribed test point commands (object
    // id 0) and hands each reply text to answer: the first from this call,
    // the others, as they come, from tpcmd's serving thread, for the rest of
    // the process's life (answer must stay callable). Returns once the first
    // reply came, or throws: kFailed when no process subscribed, kTimeout
    // when none answered within the time-out, kNoBus.
    void ask_everyone(const tp_cmdblk &cmd, std::function<void(std::string)> answer) const;
    // Whether a serving thread runs (ask_everyone started one).
    static bool serving();
    // Starts (on) or stops memory-allocation tracing in process pid.
    void mtrace(pid_t pid, bool on, const std::string &name) const;

    int timeout_s() const { return timeout_s_; }

private:
    int32_t isch_;
    int timeout_s_;
    bool lists_;
};

}  // namespace tpcmd
