// tpcmd's side of the message bus: a bare registration (tpcmd serves
// nothing), the broker's listing of subscribers, test point commands sent to
// one object id and their reply texts, and resource-monitor commands to one
// process. Every request waits at most the operator's --timeout; object id
// 0, which every subscriber of a type receives, is never addressed.
#pragma once

#include <ruved/tp_cmd.h>
#include <tvo/isc_host.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tpcmd {

class Bus {
public:
    // Joins the bus at the socket ISC_SOCKET names; throws kNoBus.
    explicit Bus(int timeout_s);

    // The subscription entries of type ty, all of them; throws kFailed when
    // the bus cannot list them whole.
    static std::vector<isc_subinfo_t> subscribers(uint32_t ty);
    // Sends cmd to the subscribers of object id oid and returns the reply
    // text; who names the addressee in failures. Safe to call from several
    // threads at once.
    std::string command(uint32_t oid, const tp_cmdblk &cmd, const std::string &who) const;
    // Starts (on) or stops memory-allocation tracing in process pid.
    void mtrace(pid_t pid, bool on, const std::string &name) const;

    int timeout_s() const { return timeout_s_; }

private:
    int32_t isch_;
    int timeout_s_;
};

}  // namespace tpcmd
