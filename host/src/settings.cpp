// Environment settings of the host platform, the text helper the stand-ins
// share, and tvo_host_reset_all, which puts every stand-in back in its
// initial state.
#include "settings.h"

#include <tvo/host_control.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tvo::host {

const char *setting(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool setting_is(const char *name, const char *value) {
    const char *v = setting(name);
    return v && std::strcmp(v, value) == 0;
}

long setting_int(const char *name, long lo, long hi, long dflt) {
    const char *v = setting(name);
    if (!v) return dflt;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi) return dflt;
    return n;
}

void copy_text(char *dst, size_t size, const char *src) {
    if (size == 0) return;
    const size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace tvo::host

extern "C" void tvo_host_reset_all(void) {
    using namespace tvo::host;
    assert_reset();
    switch_reset();
    trace_reset_all();
    fssd_reset();
    rasevt_reset();
    dev_reset();
    infra_reset();
    reboot_reset();
    sleep_reset();
}
