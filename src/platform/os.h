// The library's bindings to the operating-system services it uses at fixed
// paths: the test point device (open, one ioctl, close), reboot, an action's
// timed sleep, and the paths of the device and of the debug-level file.
// os_controller.cpp calls the operating system; os_host.cpp routes the
// device, reboot and the sleep to the host platform's stand-ins and lets
// settings move the fixed paths.
#pragma once

#include <cstdint>

namespace ruved::platform {

int dev_open(const char *path, int flags);
int dev_ioctl(int fd, unsigned long request, void *arg);
int dev_close(int fd);
int reboot_now(int how);
// Suspends the calling thread for ms milliseconds.
void sleep_ms(int32_t ms);

const char *device_path();    // "/dev/tp"
const char *dbg_file_path();  // "/etc/tarvo/tp.dbg"

}  // namespace ruved::platform
