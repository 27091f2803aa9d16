// The reboot stand-in: records each request and reports it on standard
// error; only TVO_HOST_REBOOT=really makes it call reboot(2). A test can
// make the simulated call fail as it does for an unprivileged process.
#include "call_record.h"
#include "settings.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>

#include <cerrno>
#include <cstdio>
#include <sys/reboot.h>
#include <unistd.h>

namespace tvo::host {
namespace {
// The argument is reboot's how; the control whether a simulated call fails.
CallRecord<int, bool> reboots(-1, false);
}  // namespace

void reboot_reset() { reboots.reset(); }

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int tvo_host_reboot(int how) {
    const bool fail = reboots.record(how);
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

void tvo_host_reboot_set_fail(int fail) { reboots.set_control(fail != 0); }

int tvo_host_reboot_count(void) { return reboots.count(); }

int tvo_host_reboot_last_how(void) { return reboots.last(); }

}  // extern "C"
