// OS bindings on a host: the device, reboot and the sleep are the host
// platform's stand-ins; RUVED_TP_DEVICE and RUVED_TP_DBG_FILE move the fixed
// paths.
#include "platform/os.h"

#include <tvo/host_os.h>

#include <cstdlib>

namespace ruved::platform {

int dev_open(const char *path, int flags) { return tvo_host_dev_open(path, flags); }
int dev_ioctl(int fd, unsigned long request, void *arg) {
    return tvo_host_dev_ioctl(fd, request, arg);
}
int dev_close(int fd) { return tvo_host_dev_close(fd); }
int reboot_now(int how) { return tvo_host_reboot(how); }
void sleep_ms(int32_t ms) { tvo_host_sleep_ms(ms); }

const char *device_path() {
    const char *p = std::getenv("RUVED_TP_DEVICE");
    return p && *p ? p : "/dev/tp";
}

const char *dbg_file_path() {
    const char *p = std::getenv("RUVED_TP_DBG_FILE");
    return p && *p ? p : "/etc/tarvo/tp.dbg";
}

}  // namespace ruved::platform
