// The library's own writes to standard output (the printed half of the
// debug prints and the few plain messages), made so that none can block the
// calling thread: a message goes out whole at once, or not at all, and the
// next one that goes out is preceded by a line counting those lost.
// stdout_print.cpp says how and why.
#pragma once

#include <cstddef>

namespace ruved::detail {

// Writes len bytes (at most 4096 go out in one piece) to standard output.
void stdout_print(const char *text, size_t len);

// Formats into a buffer of 4096 bytes (a longer text is cut) and writes it
// as stdout_print does.
[[gnu::format(printf, 1, 2)]] void stdout_printf(const char *fmt, ...);

}  // namespace ruved::detail
