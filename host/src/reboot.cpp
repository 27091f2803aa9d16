// The reboot stand-in: records each request and reports it on standard
// error; only TVO_HOST_REBOOT=really makes it call reboot(2). A test can
// make the simulated call fail as it does for an unprivileged process.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>

#include <cerrno>
#include <cstdio>
#include <sys/reboot.h>
#include <unistd.h>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {
Mutex mu;
int count GUARDED_BY(mu) = 0;
int last_how GUARDED_BY(mu) = -1;
bool failing GUARDED_BY(mu) = false;
}  // namespace

void reboot_reset() {
    MutexLock g(mu);
    count = 0;
    last_how = -1;
    failing = false;
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int tvo_host_reboot(int how) {
    bool fail;
    {
        MutexLock g(mu);
        ++count;
        last_how = how;
        fail = failing;
    }
    if (setting_is("TVO_HOST_REBOOT", "really")) {
        ::sync();
        return ::reboot(how);
    }
    std::fprintf(stderr, "host: reboot(0x%x) simulated\n", static_cast<unsigned>(how));
    if (fail) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

void tvo_host_reboot_set_fail(int fail) {
    MutexLock g(mu);
    failing = fail != 0;
}

int tvo_host_reboot_count(void) {
    MutexLock g(mu);
    return count;
}

int tvo_host_reboot_last_how(void) {
    MutexLock g(mu);
    return last_how;
}

}  // extern "C"
