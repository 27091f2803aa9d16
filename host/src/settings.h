// Settings of the host platform stand-ins and the small pieces they share:
// environment lookups (read at each use, so a test may change them), the
// big-endian word helpers of the device record, and the reset hooks that
// tvo_host_reset_all calls in each stand-in.
#pragma once

#include "be32.h"

#include <cstddef>
#include <cstdint>

namespace tvo::host {

// The value of setting name, or nullptr when unset or empty.
const char *setting(const char *name);
// Whether setting name is exactly value.
bool setting_is(const char *name, const char *value);
// Setting name as a decimal integer in [lo, hi]; dflt when unset or invalid.
long setting_int(const char *name, long lo, long hi, long dflt);

// Copies src into dst[size] with a terminator, cutting what does not fit;
// a null src gives an empty text.
void copy_text(char *dst, size_t size, const char *src);

// Per stand-in resets, called by tvo_host_reset_all.
void assert_reset();
void switch_reset();
void trace_reset_all();
void fssd_reset();
void rasevt_reset();
void dev_reset();
void infra_reset();
void reboot_reset();
void sleep_reset();

}  // namespace tvo::host
