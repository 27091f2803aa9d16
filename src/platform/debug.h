// The library's debug-print and assertion conventions.
//
// TP_DBG(level, fmt, ...) stores the message in the library's trace buffer
// (module 175, record 100) when a trace handle exists and tp_dbglevel <=
// level + 1, and prints it on standard output with the "ufun:%s ln:%d "
// prefix when tp_dbglevel <= level (whole or not at all, never waiting:
// stdout_print.h). A disabled message costs two integer
// compares and formats nothing. TP_ASSERT reports a failed check to the
// platform's do_assert with the expression text, this file's name and the
// kind joined with the line: the assert kind for the library's own
// invariants, the verify kind (TP_VERIFY_TEXT) for checks on input from
// outside the process, so that a handler that stops the process on an
// assert cannot be driven by a peer. Pointers in message texts are printed with %p,
// since %x cannot carry a pointer on a 64-bit host.
#pragma once

#include <ruved/tp_types.h>

#include <atomic>
#include <cstdint>

namespace ruved::detail {

inline constexpr int32_t kTraceModuleTP = 175;
inline constexpr int32_t kTraceRecText = 100;
inline constexpr uint32_t kAssertKind = 0x80000000u;
inline constexpr uint32_t kVerifyKind = 0x40000000u;
inline constexpr uint32_t kVerifyKind1 = 0x41000000u;
inline constexpr uint32_t kVerifyKind2 = 0x42000000u;

// Process-wide words read by every print; relaxed atomics so that a
// concurrent write (tp_dotrace, TP:tptrace) is not a data race.
inline int32_t dbg_level() {
    return std::atomic_ref<int32_t>(tp_dbglevel).load(std::memory_order_relaxed);
}
inline void set_dbg_level(int32_t v) {
    std::atomic_ref<int32_t>(tp_dbglevel).store(v, std::memory_order_relaxed);
}
inline int32_t trace_hndl() {
    return std::atomic_ref<int32_t>(tp_trace_hndl).load(std::memory_order_relaxed);
}

inline bool dbg_on(int32_t level) {
    const int32_t cur = dbg_level();
    return cur <= level + 1 && (cur <= level || trace_hndl() != -1);
}

// A handle printed with %p, as the platform's printf prints a pointer (the
// reports and traces print handles that way).
inline void *as_ptr(uint32_t h) { return reinterpret_cast<void *>(static_cast<uintptr_t>(h)); }

// Formats and emits one message (both halves decided again inside).
[[gnu::format(printf, 4, 5)]] void dbg_emit(int32_t level, const char *func, int line,
                                            const char *fmt, ...);

// The same for the few messages printed without the "ufun:%s ln:%d " prefix.
[[gnu::format(printf, 2, 3)]] void dbg_emit_plain(int32_t level, const char *fmt, ...);

// Reports one failed check; returns the handler's result (0: handle it here).
int assert_report(const char *expr, const char *file, uint32_t kind_line);
int assert_report_v1(const char *expr, const char *file, uint32_t kind_line, int32_t v1);

}  // namespace ruved::detail

#define TP_DBG(level, ...)                                                       \
    do {                                                                         \
        if (::ruved::detail::dbg_on(level))                                      \
            ::ruved::detail::dbg_emit((level), __func__, __LINE__, __VA_ARGS__); \
    } while (0)

// A message printed without the function and line prefix (stored as usual).
#define TP_DBG_PLAIN(level, ...)                                                                   \
    do {                                                                                           \
        if (::ruved::detail::dbg_on(level)) ::ruved::detail::dbg_emit_plain((level), __VA_ARGS__); \
    } while (0)

// Evaluates to true when cond holds; otherwise reports the assert kind with
// the given expression text and evaluates to false.
#define TP_ASSERT_TEXT(cond, text)                                                      \
    ((cond) ? true                                                                      \
            : (::ruved::detail::assert_report((text), __FILE_NAME__,                    \
                                              ::ruved::detail::kAssertKind | __LINE__), \
               false))
#define TP_ASSERT(cond) TP_ASSERT_TEXT(cond, #cond)

// The same with the verify kind, for checks on input from outside the process.
#define TP_VERIFY_TEXT(cond, text)                                                      \
    ((cond) ? true                                                                      \
            : (::ruved::detail::assert_report((text), __FILE_NAME__,                    \
                                              ::ruved::detail::kVerifyKind | __LINE__), \
               false))

// Unconditional report with an explicit kind; evaluates to the handler's result.
#define TP_ASSERT_FAIL(text, kind) \
    ::ruved::detail::assert_report((text), __FILE_NAME__, (kind) | __LINE__)
