// Temporary minimal stand-ins so the library links; replaced by the real
// host platform modules.
#include <tvo/assert.h>
#include <tvo/host_os.h>
#include <tvo/switch.h>
#include <tvo/trace.h>
#include <cerrno>

extern "C" {
int do_assert(const char *, const char *, uint32_t, ...) { return 0; }
int getMySwitch(void) { return 0; }
// By the header's contract -1 means the module has no buffer yet, which leaves creating one to
// trace_module_init.
int32_t trace_attach(int32_t, int32_t, int32_t) { return -1; }
// Stores -1 through h and returns the same value, so both ways of checking see the failure; h must
// not be null.
int32_t trace_module_init(int32_t *h, int32_t, int32_t, const char *, const uint32_t *) { return *h = -1; }
int32_t trace_module_store_lvl(int32_t, int32_t, int32_t, uint32_t, const void *) { return 0; }
int32_t trace_config_notify(const void *) { return 0; }
int32_t trace_debug_notify(const void *) { return 0; }
// Sets errno as a failing open would, for callers that report it.
int tvo_host_dev_open(const char *, int) { errno = ENOENT; return -1; }
int tvo_host_dev_ioctl(int, unsigned long, void *) { errno = EBADF; return -1; }
int tvo_host_dev_close(int) { return 0; }
int tvo_host_reboot(int) { return 0; }
}
