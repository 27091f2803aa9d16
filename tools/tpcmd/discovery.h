// Finding which process serves which target, in one of two ways.
//
// With the bus's listing of subscribers (the host bus), every process that
// holds a test point subscription is asked for its target list ("show
// targets") through a handle it subscribed, all of them at once, so that one
// stalled process costs only its own short deadline: a lookup waits
// kLookupWait for every answer and waits longer (up to --timeout) only for a
// target that none of the processes that answered serves; a listing waits
// kListWait. Both deadlines stretch to three times the slowest answer on a
// loaded machine. What a process says is checked against what the bus knows
// of it: a target is kept only under a handle that reaches that process, and
// a handle that reaches another process as well (it subscribed the handle, or
// a range of object ids that covers it) is marked shared: the bus addresses
// object ids, not processes, so such a target cannot be reached alone. Two
// processes claiming one target id are an error naming both unless the
// operator chose one by its pid.
//
// Without it (a bus that lists nothing, as a controller's message service
// need not, or --ask-all), one "show targets" goes to object id 0, which
// every process with a test point subscription receives and answers; each
// answer is one process's list, whose process id is unknown. A lookup and a
// listing wait as long as above for answers, but since nobody says how many
// processes there are, a target that no answer named by the end of
// kListWait is unknown, and a process that did not answer cannot be named.
// A handle that two answers name is shared; a target id that two answers
// claim is refused naming both handles.
#pragma once

#include "bus.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tpcmd {

inline constexpr std::chrono::milliseconds kLookupWait{300};
inline constexpr std::chrono::milliseconds kListWait{1000};

struct Target {
    std::string id;            // target id, e.g. "portmgr0:main"
    uint32_t handle = 0;       // its handle in the serving process
    std::optional<pid_t> pid;  // the serving process, when the bus's listing named it
    bool shared = false;       // a request to the handle reaches another process too
};

// How failures name the process serving t: "pid N", or its handle.
std::string serving_process(const Target &t);

// A process that gave no target list (or no usable report), and why.
struct Unanswered {
    std::optional<pid_t> pid;
    std::string why;  // "process 4711 did not answer within 1 s", and the like
};

// pid as a list shows it: the number, or "-" when unknown.
std::string pid_text(std::optional<pid_t> pid);

// Refuses (kBadParameter) a --pid that the bus's listing cannot back.
void need_listing_for_pid(const Bus &bus, std::optional<pid_t> pid);

struct Census {
    std::vector<Target> targets;  // in the order the bus lists the processes
    std::vector<Unanswered> unanswered;
    bool listed = true;  // found through the bus's listing, so unanswered is complete
};

// Every target of every process on the bus; with pid, those of that
// process alone (refused as need_listing_for_pid says without the bus's
// listing).
Census list_targets(const Bus &bus, std::optional<pid_t> pid);

// The target named id (served by process pid, when given); throws
// kUnknownTarget, kTimeout when the processes that might serve it did not
// answer, kFailed for a target claimed twice or behind a shared handle, or
// kBadParameter for a pid without the bus's listing.
// Processes that did not answer while the target was found elsewhere are
// named in a line on standard error.
Target find_target(const Bus &bus, const std::string &id, std::optional<pid_t> pid);

// Whether a question to a process is still waiting for its answer; such a
// process is left behind when tpcmd exits (see main).
bool questions_outstanding();

}  // namespace tpcmd
