// The library's own output on standard output (the printed half of the debug
// prints and the few plain messages), made so that it can never block the
// calling thread: what standard output cannot take at once is left out, and
// the next text that goes out is preceded by a line counting the bytes lost.
// stdout_print.cpp says how and why.
#pragma once

#include <cstdarg>

namespace ruved::detail {

// Prints "ufun:<func> ln:<line> " (only when func is not null) and then fmt
// with ap, as one piece that no other thread's text interleaves.
void stdout_vprint(const char *func, int line, const char *fmt, va_list ap);

// The same without the prefix.
[[gnu::format(printf, 1, 2)]] void stdout_printf(const char *fmt, ...);

}  // namespace ruved::detail
