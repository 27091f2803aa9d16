// Running an interpreter command in this process, as the bus would hand it
// over: the benchmarks arm and disarm their own points this way.
#pragma once

#include <ruved.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace benchcmd {

// Runs code for point tpid of target tid with one argument word (none when
// args is empty); returns the interpreter's reply.
inline std::string run(const char *tid, int32_t code, const char *tpid, const char *actid,
                       int32_t count, int32_t repeat = 0, const char *args = "") {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    std::snprintf(cmd.tpc_tid, sizeof cmd.tpc_tid, "%s", tid);
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", tpid);
    std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "%s", actid);
    std::snprintf(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf, "%s", args);
    cmd.tpc_argc = *args != '\0' ? 1 : 0;
    cmd.tpc_count = count;
    cmd.tpc_repeat = repeat;
    char reply[512];
    const int32_t n = tp_command(reply, sizeof reply, &cmd);
    return std::string(reply, n > 0 ? size_t(n) : 0);
}

}  // namespace benchcmd
