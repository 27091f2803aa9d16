// The reboot stand-in: records each request and reports it on standard
// error; only TVO_HOST_REBOOT=really makes it call reboot(2). A test can
// make the simulated call fail as it does for an unprivileged process.
#include "settings.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/reboot.h>
#include <unistd.h>

namespace tvo::host {
namespace {
std::mutex mu;
int count = 0;         // guarded by mu
int last_how = -1;     // guarded by mu
bool failing = false;  // guarded by mu
}  // namespace

void reboot_reset() {
    std::lock_guard<std::mutex> g(mu);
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
        std::lock_guard<std::mutex> g(mu);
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
    std::lock_guard<std::mutex> g(mu);
    failing = fail != 0;
}

int tvo_host_reboot_count(void) {
    std::lock_guard<std::mutex> g(mu);
    return count;
}

int tvo_host_reboot_last_how(void) {
    std::lock_guard<std::mutex> g(mu);
    return last_how;
}

}  // extern "C"
