// rastrace_register: the process's registration for the platform's trace
// configuration (ty 6) and trace debug (ty 8) notifications, made at most
// once; the dispatcher passes those notifications to the trace service.
#include "channel/channel.h"
#include <ruved/rasod.h>
#include "platform/dbg_file.h"
#include "platform/debug.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace ruved::detail;

extern "C" {

uint32_t rastrace_register(void) EXCLUDES(channel_mutex) {
    MutexLock lock(channel_mutex);
    rasc_ctxt &r = rasc_trace_ctxt;
    if (r.type == RASC_TY_TRCCFG) return 0;
    if (dbg_level() <= 7) read_dbg_file();
    char exe[128];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0)
        std::strcpy(exe, "UNKNOWN");
    else
        exe[n] = '\0';
    TP_DBG(5, "rastrace_register %s\n", exe);
    r.ctxt = RASC_TY_TRCCFG;
    std::memset(r.class_, 0, 8);
    std::memcpy(r.class_, "trace", 5);
    std::snprintf(r.unit, sizeof r.unit, "%d", static_cast<int>(::getpid()));
    std::memset(r.instance, 0, sizeof r.instance);
    std::memcpy(r.instance, "cfg", 3);
    r.type = RASC_TY_TRCCFG;
    r.isch = -1;
    r.tarr[0] = {RASC_TY_TRCCFG, 3, 0xFFFFFFFFu, 0xFFFFFFFFu};
    r.tarr[1] = {RASC_TY_TRCDBG, 3, 0xFFFFFFFFu, 0xFFFFFFFFu};
    r.cnt = 2;
    return rasc_register_locked(&r);
}

}  // extern "C"
