// Helpers private to the library that the registry, the command interpreter
// and the client API share: the tpr_lock guard, bounded copies into the
// fixed id fields of the registry records, the identifier character test,
// and the allocation-failure hook that tests use to exhaust tp_malloc.
#pragma once

#include <ruved/tp_registry.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ruved::detail {

// Holds tpr_lock for the life of the object. The lock is not recursive:
// nothing that runs under a guard may take another.
class RegistryLock {
public:
    RegistryLock() { pthread_mutex_lock(&tp_root.tpr_lock); }
    ~RegistryLock() { pthread_mutex_unlock(&tp_root.tpr_lock); }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

// Copies at most N - 1 characters of src into dst and always terminates it;
// the rest of dst is zero-filled so that a record never carries stale bytes.
template <std::size_t N>
inline void copy_id(char (&dst)[N], const char *src) {
    std::size_t n = 0;
    if (src != nullptr)
        while (n < N - 1 && src[n] != '\0') ++n;
    std::memcpy(dst, src != nullptr ? src : "", n);
    std::memset(dst + n, 0, N - n);
}

// True for the characters an identifier field may hold: C-locale letters
// and digits, '_', '-' and '.'.
inline bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

// Test hook: the next n calls of tp_malloc succeed, then up to `failures`
// calls fail (all of them while failures is negative), after which the hook
// switches itself off. A negative n switches it off at once. Costs tp_malloc
// one relaxed load while off.
void set_alloc_fail_after(int32_t n, int32_t failures = -1);

// Calls of tp_malloc that the hook has failed since the process started.
int32_t alloc_failures_injected();

}  // namespace ruved::detail
