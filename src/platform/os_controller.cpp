// OS bindings on a controller: the real device, reboot, sleep and fixed paths.
#include "platform/os.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ruved::platform {

int dev_open(const char *path, int flags) { return ::open(path, flags); }
int dev_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int dev_close(int fd) { return ::close(fd); }
int reboot_now(int how) { return ::reboot(how); }
void sleep_ms(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
const char *device_path() { return "/dev/tp"; }
const char *dbg_file_path() { return "/etc/tarvo/tp.dbg"; }

}  // namespace ruved::platform
