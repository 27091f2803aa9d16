// Access to plain words that threads share without a lock, through
// std::atomic_ref so that the records keep their documented C layout:
// relaxed loads and stores for counters and flags (they compile to plain
// moves), acquire/release for words that publish a record. Each user
// states the protocol of its own words.
#pragma once

#include <atomic>
#include <cstdint>

namespace ruved::detail {

template <typename T>
inline T load_relaxed(T &w) {
    return std::atomic_ref<T>(w).load(std::memory_order_relaxed);
}
template <typename T>
inline void store_relaxed(T &w, T v) {
    std::atomic_ref<T>(w).store(v, std::memory_order_relaxed);
}
template <typename T>
inline T load_acquire(T &w) {
    return std::atomic_ref<T>(w).load(std::memory_order_acquire);
}
template <typename T>
inline void store_release(T &w, T v) {
    std::atomic_ref<T>(w).store(v, std::memory_order_release);
}

// A counter bump that compiles to a plain load, add and store.
inline void bump(int32_t &counter, int32_t by = 1) {
    store_relaxed(counter, load_relaxed(counter) + by);
}

}  // namespace ruved::detail
