// ras_mtrace / ras_unmtrace and the records of memory-allocation tracing:
// the switch (mtrace.h), the module 222 buffer created once, and the record
// builder the traced entry points call. Records are built on the stack;
// the calling thread's guard keeps the symbol lookup and the trace store,
// whatever they allocate, out of the trace. The caller's fname comes from
// the table of callers' names (caller_names.h).
#include "client/mtrace.h"

#include "client/caller_names.h"
#include "client/client.h"
#include "platform/be32.h"
#include "platform/debug.h"

#include <ruved/tp_client.h>
#include <tvo/trace.h>

#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace ruved::detail {

std::atomic<int32_t> mtrace_pid{kMtraceOff};
std::atomic<int32_t> mtrace_hndl{-1};

namespace {

constexpr size_t kWord = sizeof(uintptr_t);
constexpr size_t kFnameLen = RAS_MTRACE_FNAME_LEN;
constexpr size_t kRecMax = RAS_MTRACE_RECSIZE(RAS_MTRACE_REALLOC, kWord);
static_assert(RAS_MTRACE_RECSIZE(RAS_MTRACE_FREE, 4) == 56 &&
              RAS_MTRACE_RECSIZE(RAS_MTRACE_MALLOC, 4) == 60 &&
              RAS_MTRACE_RECSIZE(RAS_MTRACE_REALLOC, 4) == 64);

// Set while this thread builds and stores a record. Initial-exec so that
// reading it never allocates, not even on a thread's first touch.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool recording = false;

void put_word(uint8_t *p, uintptr_t v) {
    for (size_t i = 0; i < kWord; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (kWord - 1 - i)));
}

// Record id: the pid, words, caller and fname, stored when tracing is on.
// The pid is the one read here, so a call that overlaps a switch-off is
// either recorded whole under the session it saw or not at all.
void store(int32_t id, std::initializer_list<uintptr_t> words, const void *caller) {
    if (recording) return;
    const int32_t pid = mtrace_pid.load(std::memory_order_acquire);
    if (pid < 0) return;
    recording = true;
    uint8_t rec[kRecMax] = {};  // the zero fill pads fname
    put_be32(rec, static_cast<uint32_t>(pid));
    uint8_t *p = rec + 4;
    for (const uintptr_t w : words) {
        put_word(p, w);
        p += kWord;
    }
    put_word(p, reinterpret_cast<uintptr_t>(caller));
    p += kWord;
    uint8_t fname[kFnameLen];
    caller_fname(caller, fname);
    std::memcpy(p, fname, kFnameLen);
    trace_module_store_lvl(mtrace_hndl.load(std::memory_order_relaxed), kTraceModuleRM, id,
                           RAS_MTRACE_LEVEL, rec);
    recording = false;
}

uintptr_t word(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

void mtrace_note_free(const void *ptr, const void *caller) noexcept {
    store(RAS_MTRACE_FREE, {word(ptr)}, caller);
}

void mtrace_note_malloc(const void *ptr, size_t size, const void *caller) noexcept {
    store(RAS_MTRACE_MALLOC, {word(ptr), size}, caller);
}

void mtrace_note_realloc(const void *oldptr, const void *ptr, size_t size,
                         const void *caller) noexcept {
    store(RAS_MTRACE_REALLOC, {word(oldptr), word(ptr), size}, caller);
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

void ras_mtrace(const char *name) {
    int32_t off = kMtraceOff;
    if (!mtrace_pid.compare_exchange_strong(off, kMtraceStarting, std::memory_order_acquire)) {
        TP_DBG(5, "mtrace pid=%d already enable\n", static_cast<int>(getpid()));
        return;
    }
    if (mtrace_hndl.load(std::memory_order_relaxed) == -1) {
        static const uint32_t cfg[5] = {1, 64, 0, 0, 0};
        int32_t h = -1;
        trace_module_init(&h, kTraceModuleRM, 4096, name, cfg);
        mtrace_hndl.store(h, std::memory_order_relaxed);
    }
    if (mtrace_hndl.load(std::memory_order_relaxed) < 0) {
        TP_DBG(5, "%s Err:mtrace trace init\n", or_null(name));
        mtrace_pid.store(kMtraceOff, std::memory_order_release);
        return;
    }
    TP_DBG(5, "Start mtrace pid=%d\n", static_cast<int>(getpid()));
    mtrace_pid.store(static_cast<int32_t>(getpid()), std::memory_order_release);
}

void ras_unmtrace(void) {
    int32_t cur = mtrace_pid.load(std::memory_order_relaxed);
    do {
        if (cur < 0) {
            TP_DBG(5, "mtrace pid=%d not enabled\n", static_cast<int>(getpid()));
            return;
        }
    } while (!mtrace_pid.compare_exchange_weak(cur, kMtraceOff, std::memory_order_release,
                                               std::memory_order_relaxed));
}

}  // extern "C"
