// What the allocation-tracing tests share: the allocation calls they make
// (the C functions themselves in a plain build, where the library
// interposes them; the traced entry points with the calling function's
// address under sanitizers, whose runtimes own the C names), a fresh
// tracing state, and the module 222 records decoded.
#pragma once

#include "client/mtrace.h"
#include "client/mtrace_alloc.h"
#include "platform/debug.h"
#include "platform/atomics.h"

#include <ruved/tp_client.h>
#include <tvo/host_control.h>
#include <tvo/trace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace mtracetest {

#if RUVED_MTRACE_INTERPOSE
inline constexpr bool kInterposed = true;
#define T_MALLOC(n) std::malloc(n)
#define T_CALLOC(n, s) std::calloc((n), (s))
#define T_REALLOC(p, n) std::realloc((p), (n))
#define T_REALLOCARRAY(p, n, s) reallocarray((p), (n), (s))
#define T_FREE(p) std::free(p)
#define T_POSIX_MEMALIGN(out, a, n) posix_memalign((out), (a), (n))
#define T_ALIGNED_ALLOC(a, n) aligned_alloc((a), (n))
#define T_MEMALIGN(a, n) memalign((a), (n))
#define T_VALLOC(n) valloc(n)
#define T_PVALLOC(n) pvalloc(n)
#else
inline constexpr bool kInterposed = false;
// An address inside the function that calls it, as a return address is.
[[gnu::noinline]] inline const void *here() { return __builtin_return_address(0); }
#define T_MALLOC(n) ruved::detail::traced_malloc((n), mtracetest::here())
#define T_CALLOC(n, s) ruved::detail::traced_calloc((n), (s), mtracetest::here())
#define T_REALLOC(p, n) ruved::detail::traced_realloc((p), (n), mtracetest::here())
#define T_REALLOCARRAY(p, n, s) \
    ruved::detail::traced_reallocarray((p), (n), (s), mtracetest::here())
#define T_FREE(p) ruved::detail::traced_free((p), mtracetest::here())
#define T_POSIX_MEMALIGN(out, a, n) \
    ruved::detail::traced_posix_memalign((out), (a), (n), mtracetest::here())
#define T_ALIGNED_ALLOC(a, n) ruved::detail::traced_aligned_alloc((a), (n), mtracetest::here())
#define T_MEMALIGN(a, n) \
    ruved::detail::traced_aligned(ruved::detail::real::memalign((a), (n)), (n), mtracetest::here())
#define T_VALLOC(n) \
    ruved::detail::traced_aligned(ruved::detail::real::valloc(n), (n), mtracetest::here())
#define T_PVALLOC(n) \
    ruved::detail::traced_aligned(ruved::detail::real::pvalloc(n), (n), mtracetest::here())
#endif

inline constexpr int kWord = RAS_MTRACE_WORD;

// One module 222 record, decoded; absent words are 0.
struct Rec {
    int32_t id = 0;
    uint32_t lvl = 0;
    uint32_t len = 0;
    int32_t pid = 0;
    uintptr_t oldptr = 0, ptr = 0, size = 0, caller = 0;
    std::string fname;         // up to the first NUL or all 44 characters
    bool fname_padded = true;  // every byte after the name is NUL
};

inline uintptr_t word_at(const uint8_t *p) {
    uintptr_t v = 0;
    for (int i = 0; i < kWord; ++i) v = v << 8 | p[i];
    return v;
}

inline Rec decode(const tvo_trace_rec &r) {
    Rec out;
    out.id = r.id;
    out.lvl = r.lvl;
    out.len = r.len;
    const uint8_t *p = r.data;
    out.pid = static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                                   uint32_t{p[2]} << 8 | p[3]);
    p += 4;
    auto next = [&p] {
        const uintptr_t v = word_at(p);
        p += kWord;
        return v;
    };
    if (r.id == RAS_MTRACE_REALLOC) out.oldptr = next();
    out.ptr = next();
    if (r.id != RAS_MTRACE_FREE) out.size = next();
    out.caller = next();
    const char *name = reinterpret_cast<const char *>(p);
    const size_t n = strnlen(name, RAS_MTRACE_FNAME_LEN);
    out.fname.assign(name, n);
    for (size_t i = n; i < RAS_MTRACE_FNAME_LEN; ++i) out.fname_padded &= name[i] == '\0';
    return out;
}

// Every module 222 record kept (read with tracing off, so reading adds none).
inline std::vector<Rec> records() {
    std::vector<Rec> out;
    const int n = tvo_host_trace_count(RAS_MTRACE_MODULE);
    for (int i = 0; i < n; ++i) {
        tvo_trace_rec r{};
        if (tvo_host_trace_get(RAS_MTRACE_MODULE, i, &r) == 0) out.push_back(decode(r));
    }
    return out;
}

inline uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Fresh tracing and trace service for each test; the library's text trace
// attached so that the switch messages can be read back.
class MtraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        tvo_host_reset_all();
        ruved::detail::mtrace_pid.store(ruved::detail::kMtraceOff);
        ruved::detail::mtrace_hndl.store(-1);
        ruved::detail::set_dbg_level(6);
        static const uint32_t cfg[5] = {1, 64, 0, 0, 0};
        int32_t h = -1;
        trace_module_init(&h, ruved::detail::kTraceModuleTP, 0x2000, "TP", cfg);
        ruved::detail::store_relaxed(tp_trace_hndl, h);
    }
    void TearDown() override {
        ruved::detail::mtrace_pid.store(ruved::detail::kMtraceOff);
        ruved::detail::store_relaxed(tp_trace_hndl, -1);
    }
};

}  // namespace mtracetest
