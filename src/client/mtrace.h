// Memory-allocation tracing: the process-wide switch that ras_mtrace and
// ras_unmtrace turn, and the recording half of the traced allocation entry
// points (mtrace_alloc.h), which build one record of module 222 on the stack
// and store it. Neither side takes a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ruved::detail {

inline constexpr int32_t kTraceModuleRM = 222;
inline constexpr int32_t kMtraceOff = -1;
// Held by ras_mtrace while it creates the buffer, so that a second switch-on
// racing it only traces; readers treat it as off.
inline constexpr int32_t kMtraceStarting = -2;

// The process id stored when tracing was switched on, or kMtraceOff /
// kMtraceStarting. Only ras_mtrace moves it away from kMtraceOff (by a
// compare-and-swap to kMtraceStarting, then a release store of the pid);
// ras_unmtrace moves it back by a compare-and-swap. The entry points test
// it with a relaxed load and re-read it with acquire before recording.
extern std::atomic<int32_t> mtrace_pid;
// The module 222 buffer's handle, -1 until the first successful creation;
// written only by the ras_mtrace that holds kMtraceStarting, before it
// publishes the pid, and kept for the life of the process.
extern std::atomic<int32_t> mtrace_hndl;

// The one branch of a traced entry point with tracing off.
[[gnu::always_inline]] inline bool mtrace_active() {
    return mtrace_pid.load(std::memory_order_relaxed) >= 0;
}

// Store one record each when tracing is (still) on and the calling thread
// is not recording already, so nothing that recording itself allocates or
// frees (the symbol lookup, the trace store) is recorded or recurses.
void mtrace_note_free(const void *ptr, const void *caller) noexcept;
void mtrace_note_malloc(const void *ptr, size_t size, const void *caller) noexcept;
void mtrace_note_realloc(const void *oldptr, const void *ptr, size_t size,
                         const void *caller) noexcept;

}  // namespace ruved::detail
