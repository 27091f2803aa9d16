// The C allocation functions of every process that loads the library: they
// come before the C library's in symbol lookup, so all of the process's
// calls (the C library's and the library's own included) reach the traced
// entry points of mtrace_alloc.h, which hand every block to and take it
// back from the one C library allocator. malloc_usable_size and mallinfo
// stay the C library's, which is right for blocks it made. Not built under
// sanitizers, whose runtimes own these names.
#include "client/mtrace_alloc.h"

#if RUVED_MTRACE_INTERPOSE

#include <ruved/tp_types.h>

using namespace ruved::detail;

#define RUVED_CALLER __builtin_return_address(0)

extern "C" {

RUVED_API void *malloc(size_t size) noexcept { return traced_malloc(size, RUVED_CALLER); }

RUVED_API void free(void *ptr) noexcept { traced_free(ptr, RUVED_CALLER); }

RUVED_API void *realloc(void *ptr, size_t size) noexcept {
    return traced_realloc(ptr, size, RUVED_CALLER);
}

RUVED_API void *calloc(size_t n, size_t size) noexcept {
    return traced_calloc(n, size, RUVED_CALLER);
}

RUVED_API void *reallocarray(void *ptr, size_t n, size_t size) noexcept {
    return traced_reallocarray(ptr, n, size, RUVED_CALLER);
}

RUVED_API int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    return traced_posix_memalign(out, alignment, size, RUVED_CALLER);
}

RUVED_API void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return traced_aligned_alloc(alignment, size, RUVED_CALLER);
}

RUVED_API void *memalign(size_t alignment, size_t size) noexcept {
    return traced_aligned(real::memalign(alignment, size), size, RUVED_CALLER);
}

RUVED_API void *valloc(size_t size) noexcept {
    return traced_aligned(real::valloc(size), size, RUVED_CALLER);
}

RUVED_API void *pvalloc(size_t size) noexcept {
    return traced_aligned(real::pvalloc(size), size, RUVED_CALLER);
}

}  // extern "C"

#endif  // RUVED_MTRACE_INTERPOSE
