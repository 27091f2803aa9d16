// Whether this test program is built with a sanitizer that owns the
// allocator (AddressSanitizer, ThreadSanitizer), under GCC (its predefined
// macros) or clang (__has_feature): the library then interposes no
// allocation function, and the tests of allocation tracing say so.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RUVED_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUVED_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define RUVED_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RUVED_TEST_TSAN 1
#endif
#endif

#if defined(RUVED_TEST_ASAN) || defined(RUVED_TEST_TSAN)
inline constexpr bool kSanitizerOwnsAllocator = true;
#else
inline constexpr bool kSanitizerOwnsAllocator = false;
#endif
