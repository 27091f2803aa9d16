// The reboot stand-in: records each request and reports it on standard
// error; only TVO_HOST_REBOOT=really makes it call reboot(2).
#include "settings.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>

#include <cstdio>
#include <mutex>
#include <sys/reboot.h>
#include <unistd.h>

namespace tvo::host {
namespace {
std::mutex mu;
int count = 0;      // guarded by mu
int last_how = -1;  // guarded by mu
}  // namespace

void reboot_reset() {
    std::lock_guard<std::mutex> g(mu);
    count = 0;
    last_how = -1;
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int tvo_host_reboot(int how) {
    {
        std::lock_guard<std::mutex> g(mu);
        ++count;
        last_how = how;
    }
    if (setting_is("TVO_HOST_REBOOT", "really")) {
        ::sync();
        return ::reboot(how);
    }
    std::fprintf(stderr, "host: reboot(0x%x) simulated\n", static_cast<unsigned>(how));
    return 0;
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
