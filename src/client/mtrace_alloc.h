// The traced allocation entry points and the allocator beneath them. In a
// plain build the library defines the C allocation functions itself
// (alloc_interpose.cpp) and these forward to the C library's own allocator
// through its exported __libc_* names: no lookup, so no first call can come
// before the allocator is known, and every block comes from and returns to
// that one allocator. Sanitizer runtimes replace the allocator ahead of any
// library, so those builds define no C allocation function (the process's
// calls go to the sanitizer, untraced) and these forward to the sanitizer's
// allocator; tests call them directly there.
#pragma once

#include "client/mtrace.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RUVED_MTRACE_INTERPOSE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define RUVED_MTRACE_INTERPOSE 0
#endif
#endif
#ifndef RUVED_MTRACE_INTERPOSE
#define RUVED_MTRACE_INTERPOSE 1
#endif

#if RUVED_MTRACE_INTERPOSE
extern "C" {
void *__libc_malloc(size_t size) noexcept;
void *__libc_calloc(size_t n, size_t size) noexcept;
void *__libc_realloc(void *ptr, size_t size) noexcept;
void __libc_free(void *ptr) noexcept;
void *__libc_memalign(size_t alignment, size_t size) noexcept;
void *__libc_valloc(size_t size) noexcept;
void *__libc_pvalloc(size_t size) noexcept;
}
#else
#include <malloc.h>
#endif

namespace ruved::detail {

// The allocator the entry points forward to.
namespace real {
#if RUVED_MTRACE_INTERPOSE
inline void *malloc(size_t n) noexcept { return __libc_malloc(n); }
inline void *calloc(size_t n, size_t s) noexcept { return __libc_calloc(n, s); }
inline void *realloc(void *p, size_t n) noexcept { return __libc_realloc(p, n); }
inline void free(void *p) noexcept { __libc_free(p); }
inline void *memalign(size_t a, size_t n) noexcept { return __libc_memalign(a, n); }
inline void *valloc(size_t n) noexcept { return __libc_valloc(n); }
inline void *pvalloc(size_t n) noexcept { return __libc_pvalloc(n); }
#else
inline void *malloc(size_t n) noexcept { return ::malloc(n); }
inline void *calloc(size_t n, size_t s) noexcept { return ::calloc(n, s); }
inline void *realloc(void *p, size_t n) noexcept { return ::realloc(p, n); }
inline void free(void *p) noexcept { ::free(p); }
inline void *memalign(size_t a, size_t n) noexcept { return ::memalign(a, n); }
inline void *valloc(size_t n) noexcept { return ::valloc(n); }
inline void *pvalloc(size_t n) noexcept { return ::pvalloc(n); }
#endif
}  // namespace real

// The traced halves, out of line so that the entry points below keep no
// frame on the untraced path: the real call and its record (free records
// first, so that its record precedes any reuse of the block by another
// thread). calloc is recorded as a malloc of the product (all ones when it
// overflows).
[[gnu::noinline]] inline void *traced_malloc_on(size_t size, const void *caller) noexcept {
    void *p = real::malloc(size);
    mtrace_note_malloc(p, size, caller);
    return p;
}
[[gnu::noinline]] inline void traced_free_on(void *ptr, const void *caller) noexcept {
    mtrace_note_free(ptr, caller);
    real::free(ptr);
}
[[gnu::noinline]] inline void *traced_realloc_on(void *ptr, size_t size,
                                                 const void *caller) noexcept {
    void *p = real::realloc(ptr, size);
    mtrace_note_realloc(ptr, p, size, caller);
    return p;
}
[[gnu::noinline]] inline void *traced_calloc_on(size_t n, size_t size,
                                                const void *caller) noexcept {
    void *p = real::calloc(n, size);
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) bytes = SIZE_MAX;
    mtrace_note_malloc(p, bytes, caller);
    return p;
}

// The entry points: with tracing off, one branch and the real call.
[[gnu::always_inline]] inline void *traced_malloc(size_t size, const void *caller) noexcept {
    if (!mtrace_active()) [[likely]]
        return real::malloc(size);
    return traced_malloc_on(size, caller);
}

[[gnu::always_inline]] inline void traced_free(void *ptr, const void *caller) noexcept {
    if (!mtrace_active()) [[likely]]
        return real::free(ptr);
    traced_free_on(ptr, caller);
}

[[gnu::always_inline]] inline void *traced_realloc(void *ptr, size_t size,
                                                   const void *caller) noexcept {
    if (!mtrace_active()) [[likely]]
        return real::realloc(ptr, size);
    return traced_realloc_on(ptr, size, caller);
}

[[gnu::always_inline]] inline void *traced_calloc(size_t n, size_t size,
                                                  const void *caller) noexcept {
    if (!mtrace_active()) [[likely]]
        return real::calloc(n, size);
    return traced_calloc_on(n, size, caller);
}

// reallocarray: realloc of the product; on overflow the block stays and the
// failure is recorded like a failing realloc.
[[gnu::always_inline]] inline void *traced_reallocarray(void *ptr, size_t n, size_t size,
                                                        const void *caller) noexcept {
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) {
        errno = ENOMEM;
        if (mtrace_active()) mtrace_note_realloc(ptr, nullptr, SIZE_MAX, caller);
        return nullptr;
    }
    return traced_realloc(ptr, bytes, caller);
}

// The aligned allocators, recorded as malloc.
[[gnu::always_inline]] inline void *traced_aligned(void *p, size_t size,
                                                   const void *caller) noexcept {
    if (mtrace_active()) [[unlikely]]
        mtrace_note_malloc(p, size, caller);
    return p;
}

inline bool power_of_two(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

[[gnu::always_inline]] inline int traced_posix_memalign(void **out, size_t alignment, size_t size,
                                                        const void *caller) noexcept {
    if (!power_of_two(alignment) || alignment % sizeof(void *) != 0) return EINVAL;
    void *p = traced_aligned(real::memalign(alignment, size), size, caller);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

[[gnu::always_inline]] inline void *traced_aligned_alloc(size_t alignment, size_t size,
                                                         const void *caller) noexcept {
    if (!power_of_two(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return traced_aligned(real::memalign(alignment, size), size, caller);
}

}  // namespace ruved::detail
