// Environment settings of the host platform, the text helper the stand-ins
// share, and tvo_host_reset_all, which puts every stand-in back in its
// initial state.
//
// A setting is read at each use, as getenv would read it, but without
// walking the environment every time: each thread remembers, per setting
// name, where in environ it found the variable (or how long environ was
// when it did not), and walks again only when that no longer holds. setenv
// and putenv of the variable put a new string in its slot, unsetenv moves
// the slots after it, and adding any variable lengthens environ, so each
// change is seen at the next use; a value changed in place is read through
// the same string.
#include "settings.h"

#include <tvo/host_control.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tvo::host {

namespace {

// Where one setting was found in environ.
struct Found {
    const char *name;   // the setting's name (a literal; compared by address)
    char **env;         // environ when it was looked up
    size_t at;          // its slot, or the number of slots when absent
    const char *entry;  // "NAME=value" in that slot, or the last slot's string
    const char *value;  // within entry, or null when absent
};

constexpr size_t kRemembered = 16;
[[gnu::tls_model("initial-exec")]] constinit thread_local Found found[kRemembered] = {};

bool still_holds(const Found &f) {
    if (f.name == nullptr || environ != f.env) return false;
    if (environ == nullptr) return true;  // cleared: nothing is set
    if (f.value != nullptr) return environ[f.at] == f.entry;
    return environ[f.at] == nullptr && (f.at == 0 || environ[f.at - 1] == f.entry);
}

void look_up(Found &f, const char *name) {
    const size_t len = std::strlen(name);
    f = {name, environ, 0, nullptr, nullptr};
    if (environ == nullptr) return;
    size_t i = 0;
    for (; environ[i] != nullptr; ++i) {
        if (std::strncmp(environ[i], name, len) == 0 && environ[i][len] == '=') {
            f.at = i;
            f.entry = environ[i];
            f.value = environ[i] + len + 1;
            return;
        }
    }
    f.at = i;
    f.entry = i > 0 ? environ[i - 1] : nullptr;
}

const char *value_of(const Found &f) { return f.value && *f.value ? f.value : nullptr; }

// Out of line and reached by a tail call, so that the usual answer (the
// remembered slot still holds) saves no register and makes no call.
[[gnu::noinline, gnu::cold]] const char *looked_up(Found &f, const char *name) {
    look_up(f, name);
    return value_of(f);
}

// v as a decimal integer in [lo, hi], else dflt. Out of line, so that an
// unset setting costs its lookup only.
[[gnu::noinline]] long parsed_int(const char *v, long lo, long hi, long dflt) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi) return dflt;
    return n;
}

}  // namespace

const char *setting(const char *name) {
    // One slot per name by its address; two names that share a slot take
    // turns in it.
    Found &f = found[(reinterpret_cast<uintptr_t>(name) >> 3) % kRemembered];
    if (f.name == name && still_holds(f)) [[likely]]
        return value_of(f);
    return looked_up(f, name);
}

bool setting_is(const char *name, const char *value) {
    const char *v = setting(name);
    return v && std::strcmp(v, value) == 0;
}

long setting_int(const char *name, long lo, long hi, long dflt) {
    const char *v = setting(name);
    return v ? parsed_int(v, lo, hi, dflt) : dflt;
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
