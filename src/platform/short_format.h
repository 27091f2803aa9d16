// A formatter for the debug messages' common shape: plain text with %s, %d,
// %i, %u, %x, %X, %c, %p and %% (and the l modifier on the integers), no
// flags, width or precision. It writes what vsnprintf writes (glibc's
// "(null)" and "(nil)" included) at a fraction of its cost, so that a
// message stored on a hot path costs little; any other format is left to
// vsnprintf.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace ruved::detail {

// Formats fmt into buf (size > 0 bytes, always terminated, cut like
// vsnprintf) and returns true; returns false when fmt has a conversion it
// does not handle (buf and ap are then spent: format again from a fresh
// copy of the arguments).
bool short_format(char *buf, size_t size, const char *fmt, va_list ap);

}  // namespace ruved::detail
