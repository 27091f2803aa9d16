// OS bindings on a controller: the real device, reboot and fixed paths.
#include "platform/os.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

namespace ruved::platform {

int dev_open(const char *path, int flags) { return ::open(path, flags); }
int dev_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int dev_close(int fd) { return ::close(fd); }
int reboot_now(int how) { return ::reboot(how); }
const char *device_path() { return "/dev/tp"; }
const char *dbg_file_path() { return "/etc/tarvo/tp.dbg"; }

}  // namespace ruved::platform
