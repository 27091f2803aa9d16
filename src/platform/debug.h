// The library's debug-print and assertion conventions.
//
// TP_DBG(level, fmt, ...) stores the message in the library's trace buffer
// (module 175, record 100) when a trace handle exists and tp_dbglevel <=
// level + 1, and prints it on standard output with the "ufun:%s ln:%d "
// prefix when tp_dbglevel <= level (whole or not at all, never waiting:
// stdout_print.h). A disabled message costs two integer
// compares and formats nothing. A failed check goes to the platform's
// do_assert with the expression text, this file's name and the kind joined
// with the line. Each kind has its own macros, named for it: TP_ASSERT* for
// the library's own invariants, TP_VERIFY* for checks on input from outside
// the process, so that a handler that stops the process on an assert cannot
// be driven by a peer. Pointers in message texts are printed with %p,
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

// Formats and emits one message (both halves decided again inside); a null
// func prints it without the "ufun:%s ln:%d " prefix.
[[gnu::format(printf, 4, 5)]] void dbg_emit(int32_t level, const char *func, int line,
                                            const char *fmt, ...);

// Reports one failed check of kind (kAssertKind, kVerifyKind) made at line
// of file, with the values the handler receives after it (the verify kind
// only; the kind word then says how many: 0x41000000, 0x42000000). Returns
// the handler's result (0: handle it here). The macros below call it; call
// it directly only with a kind or a line chosen at run time.
int report_failed(uint32_t kind, const char *expr, const char *file, int line);
int report_failed(uint32_t kind, const char *expr, const char *file, int line, int32_t v1);
int report_failed(uint32_t kind, const char *expr, const char *file, int line, int32_t v1,
                  int32_t v2);

}  // namespace ruved::detail

#define TP_DBG(level, ...)                                                       \
    do {                                                                         \
        if (::ruved::detail::dbg_on(level))                                      \
            ::ruved::detail::dbg_emit((level), __func__, __LINE__, __VA_ARGS__); \
    } while (0)

// A message printed without the function and line prefix (stored as usual).
#define TP_DBG_PLAIN(level, ...)                                         \
    do {                                                                 \
        if (::ruved::detail::dbg_on(level))                              \
            ::ruved::detail::dbg_emit((level), nullptr, 0, __VA_ARGS__); \
    } while (0)

// The text given, else cond's own.
#define TP_REPORT_TEXT_(...) TP_REPORT_TEXT_PICK_(__VA_ARGS__)
#define TP_REPORT_TEXT_PICK_(own, ...) TP_REPORT_FIRST_(__VA_ARGS__ __VA_OPT__(, ) own)
#define TP_REPORT_FIRST_(first, ...) first
#define TP_REPORT_CHECK_(kind, cond, text, ...)                                     \
    ((cond) ? true                                                                  \
            : (::ruved::detail::report_failed((kind), (text), __FILE_NAME__,        \
                                              __LINE__ __VA_OPT__(, ) __VA_ARGS__), \
               false))

// TP_ASSERT(cond) or TP_ASSERT(cond, "text"): true when the library's own
// invariant cond holds; otherwise reports the assert kind with cond's text
// (or the text given) and is false.
#define TP_ASSERT(cond, ...)                             \
    TP_REPORT_CHECK_(::ruved::detail::kAssertKind, cond, \
                     TP_REPORT_TEXT_(#cond __VA_OPT__(, ) __VA_ARGS__))
// The same, returning value from the enclosing function when cond fails.
#define TP_ASSERT_OR_RETURN(cond, value, ...)                                     \
    do {                                                                          \
        if (!TP_REPORT_CHECK_(::ruved::detail::kAssertKind, cond,                 \
                              TP_REPORT_TEXT_(#cond __VA_OPT__(, ) __VA_ARGS__))) \
            return value;                                                         \
    } while (0)
// A broken invariant found without a condition to show (a case that cannot
// be): reports the assert kind with text; evaluates to the handler's result.
#define TP_ASSERT_FAILED(text) \
    ::ruved::detail::report_failed(::ruved::detail::kAssertKind, (text), __FILE_NAME__, __LINE__)

// TP_VERIFY(cond, "text"[, v1[, v2]]): true when cond, a check on input from
// outside the process, holds; otherwise reports the verify kind with text
// and the values, and is false.
#define TP_VERIFY(cond, text, ...) \
    TP_REPORT_CHECK_(::ruved::detail::kVerifyKind, cond, (text)__VA_OPT__(, ) __VA_ARGS__)
// Outside input found bad without a condition to show: reports the verify
// kind with text and the values; evaluates to the handler's result.
#define TP_VERIFY_FAILED(text, ...)                                                     \
    ::ruved::detail::report_failed(::ruved::detail::kVerifyKind, (text), __FILE_NAME__, \
                                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
