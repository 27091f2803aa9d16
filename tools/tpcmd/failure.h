// How tpcmd fails: one exception type carrying the exit code and the
// one-line reason main prints. Each kind of failure has its own exit code so
// that scripts can tell them apart.
#pragma once

#include <stdexcept>
#include <string>

namespace tpcmd {

enum Exit : int {
    kOk = 0,
    kFailed = 1,         // the target refused, answered badly or went away
    kBadParameter = 2,   // the command line, or the target said so
    kUnknownTarget = 3,  // no process on the bus serves that target or pid
    kNoBus = 4,          // no broker at the socket
    kTimeout = 5,        // no answer in time, or a wait not reached in time
    kNotFired = 6,       // run: the point fired less often than expected
};

struct Failure : std::runtime_error {
    Failure(Exit c, const std::string &why) : std::runtime_error(why), code(c) {}
    Exit code;
};

}  // namespace tpcmd
