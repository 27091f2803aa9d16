// Reading a whole command-line argument as a number in a range (decimal,
// 0x hex or 0 octal), for the tools' option parsers.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace tools {

// True, with *out set, when s is all one number from lo to hi.
inline bool number(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace tools
