// Hit counters of the index blocks, one set per thread, so that threads
// passing the same call site, or call sites whose blocks share a cache
// line, never write the same line. Each block that the call-site table
// holds has a sequence number; a thread counts its passes of block seq in
// its own array, and a report adds up every live thread's count and the
// block's tpi_hits, which holds what threads that have ended counted (and
// what a block the table does not hold counts directly).
//
// A thread writes only its own counts (relaxed stores, so a report may read
// them at any time); it grows its array under tpr_lock, and reports read the
// arrays under tpr_lock, so an array is freed only when no report can hold
// it. When a thread ends its counts are added to tpi_hits under tpr_lock.
// A thread's array costs 4 bytes for each block up to the newest it passed
// (rounded up to a power of two).
#pragma once

#include <ruved/tp_types.h>

#include "platform/atomics.h"
#include "registry/registry.h"

#include <cstdint>

namespace ruved::detail {

// One thread's counters, in its thread-local storage. counts and cap are
// changed only by their thread, under tpr_lock, and read by it without the
// lock and by reports under it; ended is the thread's own (its exit sets it).
struct ThreadHits {
    int32_t *counts;                              // counts[seq]: this thread's passes of block seq
    uint32_t cap;                                 // entries in counts
    ThreadHits *next GUARDED_BY(registry_mutex);  // next live thread with counters
    bool listed GUARDED_BY(registry_mutex);       // on the list of live threads
    bool ended;                                   // its counters were folded: count into the blocks
};

extern constinit thread_local ThreadHits my_hits [[gnu::tls_model("initial-exec")]];

// The first pass of block seq by this thread, or one past its array.
void count_hit_slow(uint32_t seq, tp_iblk *iblk) EXCLUDES(registry_mutex);

// Counts one pass of iblk, whose counter is seq.
inline void count_hit(uint32_t seq, tp_iblk *iblk) {
    ThreadHits &t = my_hits;
    if (seq < t.cap) [[likely]]
        bump(t.counts[seq]);
    else
        count_hit_slow(seq, iblk);
}

// Makes room for one more counter; false when memory is exhausted.
bool hit_slot_reserve() REQUIRES(registry_mutex);

// The counter of a new block (room was reserved).
uint32_t hit_slot_add(tp_iblk *iblk) REQUIRES(registry_mutex);

// The hits of iblk: tpi_hits plus what every live thread counted for it.
int32_t block_hits(const tp_iblk *iblk) REQUIRES(registry_mutex);

// Zeroes every thread's counters and numbers blocks from 0 again: only for
// a registry that no other thread uses (tp_index_free, tp_init).
void hit_slots_clear() REQUIRES(registry_mutex);

}  // namespace ruved::detail
