// Debug prints and assertion reports: the one place that formats a debug
// message, stores it in the platform trace buffer and prints it (through
// stdout_print, which never waits for standard output). The stored text
// comes from the short formatter when the format is one it handles.
#include "platform/debug.h"
#include "platform/stdout_print.h"

#include "platform/short_format.h"

#include <tvo/assert.h>
#include <tvo/switch.h>
#include <tvo/trace.h>

#include <cstdarg>
#include <cstdio>

extern "C" {
RUVED_API int32_t tp_dbglevel = 6;
RUVED_API int32_t tp_trace_hndl = -1;
}

namespace ruved::detail {

namespace {

// Stores text, a message of level, in the trace buffer hndl.
void store_text(int32_t level, int32_t hndl, const char *text) {
    const uint32_t lvl =
        (static_cast<uint32_t>(getMySwitch()) << 8 & 0xff00u) | static_cast<uint32_t>(level);
    trace_module_store_lvl(hndl, kTraceModuleTP, kTraceRecText, lvl, text);
}

// The kind word: the kind, how many values follow, the line.
uint32_t kind_line(uint32_t kind, uint32_t values, int line) {
    return kind | values << 24 | static_cast<uint32_t>(line);
}

}  // namespace

// Each half formats from an argument list of its own, started afresh: a
// copy of the list would cost a stalled load on every stored message.
void dbg_emit(int32_t level, const char *func, int line, const char *fmt, ...) {
    const int32_t cur = dbg_level();
    const int32_t hndl = trace_hndl();
    va_list ap;
    if (hndl != -1 && cur <= level + 1) {
        char msg[64];
        va_start(ap, fmt);
        const bool done = short_format(msg, sizeof msg, fmt, ap);
        va_end(ap);
        if (!done) {
            va_start(ap, fmt);
            std::vsnprintf(msg, sizeof msg, fmt, ap);
            va_end(ap);
        }
        store_text(level, hndl, msg);
    }
    if (cur <= level) {
        va_start(ap, fmt);
        stdout_vprint(func, line, fmt, ap);
        va_end(ap);
    }
}

int report_failed(uint32_t kind, const char *expr, const char *file, int line) {
    return do_assert(expr, file, kind_line(kind, 0, line));
}

int report_failed(uint32_t kind, const char *expr, const char *file, int line, int32_t v1) {
    return do_assert(expr, file, kind_line(kind, 1, line), v1);
}

int report_failed(uint32_t kind, const char *expr, const char *file, int line, int32_t v1,
                  int32_t v2) {
    return do_assert(expr, file, kind_line(kind, 2, line), v1, v2);
}

}  // namespace ruved::detail
