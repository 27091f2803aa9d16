/* tvo/host_os.h: host stand-ins for the operating-system services the library
 * reaches through its OS bindings: the kernel test point device, reboot and
 * an action's timed sleep. They behave like open/ioctl/close, reboot (-1 with
 * errno on failure) and a sleep. */
#ifndef TVO_HOST_OS_H
#define TVO_HOST_OS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int tvo_host_dev_open(const char *path, int flags);
int tvo_host_dev_ioctl(int fd, unsigned long request, void *arg);
int tvo_host_dev_close(int fd);
/* Records the request; performs it only when TVO_HOST_REBOOT=really. */
int tvo_host_reboot(int how);
/* Records the request and sleeps ms milliseconds, at most the cap a test set
 * (tvo_host_sleep_set_cap). */
void tvo_host_sleep_ms(int32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* TVO_HOST_OS_H */
