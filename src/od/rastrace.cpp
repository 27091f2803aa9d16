// rastrace_register: the process's registration for the platform's trace
// configuration (ty 6) and trace debug (ty 8) notifications, made once; a
// registration held back is caught up like the library's other records
// (and a repeated call tries it again). The dispatcher passes those
// notifications to the trace service.
#include "channel/channel.h"
#include <ruved/rasod.h>
#include "platform/atomics.h"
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
    // Registered once; a record held back is registered again (catch-up
    // would also subscribe it with the next registration that succeeds).
    if (r.type == RASC_TY_TRCCFG && load_relaxed(r.isch) >= 0) return 0;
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
    store_relaxed(r.isch, -1);
    r.tarr[0] = {RASC_TY_TRCCFG, 3, 0xFFFFFFFFu, 0xFFFFFFFFu};
    r.tarr[1] = {RASC_TY_TRCDBG, 3, 0xFFFFFFFFu, 0xFFFFFFFFu};
    r.cnt = 2;
    return rasc_register_locked(&r);
}

}  // extern "C"
