// Lock-free access to the registry words that threads read without tpr_lock.
//
// Protocol: bucket heads and tpi_next links are published with a release
// store after the new block is fully filled, and read with acquire loads, so
// a reader that sees a block sees its fields. tpi_parms is written only under
// tpr_lock and read without it on the unarmed path (a non-null value is
// re-read under the lock before use). Counters (tpi_hits, tpi_trigs, the
// accounting counters) are relaxed load/store pairs: a lost count under
// contention is allowed, a data race is not.
#pragma once

#include <ruved/tp_types.h>

#include <atomic>

namespace ruved::detail {

template <typename T>
inline T load_relaxed(T &w) { return std::atomic_ref<T>(w).load(std::memory_order_relaxed); }
template <typename T>
inline void store_relaxed(T &w, T v) { std::atomic_ref<T>(w).store(v, std::memory_order_relaxed); }
template <typename T>
inline T load_acquire(T &w) { return std::atomic_ref<T>(w).load(std::memory_order_acquire); }
template <typename T>
inline void store_release(T &w, T v) { std::atomic_ref<T>(w).store(v, std::memory_order_release); }

// A counter bump that compiles to a plain load, add and store.
inline void bump(int32_t &counter, int32_t by = 1) {
    store_relaxed(counter, load_relaxed(counter) + by);
}

}  // namespace ruved::detail
