// Per-thread hit counters (hit_counts.h): a thread's array, grown on the
// pass that first needs a larger one, the list of live threads that reports
// walk, and the fold of an ending thread's counts into its blocks' tpi_hits
// (a pthread key destructor). Arrays come from calloc: like the call-site
// table they are the counters' own memory, not registry records.
#include "registry/hit_counts.h"

#include "registry/site_table.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace ruved::detail {

constinit thread_local ThreadHits my_hits = {nullptr, 0, nullptr, false, false};

namespace {

ThreadHits *threads GUARDED_BY(registry_mutex) = nullptr;

// The block of every counter handed out, for the fold of an ending thread.
tp_iblk **blocks GUARDED_BY(registry_mutex) = nullptr;
uint32_t nblocks GUARDED_BY(registry_mutex) = 0;
uint32_t blocks_cap GUARDED_BY(registry_mutex) = 0;

// Made once (pthread_once) and never changed.
pthread_key_t end_key;
pthread_once_t end_key_once = PTHREAD_ONCE_INIT;

uint32_t pow2_at_least(uint32_t n) {
    uint32_t p = 64;
    while (p < n && p != 0) p <<= 1;
    return p;
}

void unlist(ThreadHits *t) REQUIRES(registry_mutex) {
    for (ThreadHits **link = &threads; *link != nullptr; link = &(*link)->next) {
        if (*link == t) {
            *link = t->next;
            break;
        }
    }
    t->next = nullptr;
    t->listed = false;
}

// At thread exit: its counts go to the blocks' tpi_hits, and a pass it still
// makes afterwards (another exit handler) counts there directly.
void fold_ending_thread(void *arg) EXCLUDES(registry_mutex) {
    auto *t = static_cast<ThreadHits *>(arg);
    RegistryLock lock;
    for (uint32_t i = 0; i < t->cap && i < nblocks; ++i)
        if (const int32_t n = load_relaxed(t->counts[i])) bump(blocks[i]->tpi_hits, n);
    unlist(t);
    std::free(t->counts);
    t->counts = nullptr;
    t->cap = 0;
    t->ended = true;
}

void make_end_key() { (void)pthread_key_create(&end_key, fold_ending_thread); }

}  // namespace

void count_hit_slow(uint32_t seq, tp_iblk *iblk) {
    ThreadHits &t = my_hits;
    bool counted = false;
    if (!t.ended) {
        (void)pthread_once(&end_key_once, make_end_key);
        RegistryLock lock;
        if (!t.listed && pthread_setspecific(end_key, &t) == 0) {
            t.next = threads;
            threads = &t;
            t.listed = true;
        }
        const uint32_t cap = pow2_at_least(seq + 1);
        // Only a listed thread gets an array: no report reads another's.
        // Whole cache lines of its own, so that no other thread's array or
        // allocation shares a line with it (cap is a multiple of 16).
        auto *counts = t.listed && cap != 0
                           ? static_cast<int32_t *>(std::aligned_alloc(64, cap * sizeof(int32_t)))
                           : nullptr;
        if (counts != nullptr) {
            std::memset(counts, 0, cap * sizeof(int32_t));
            // Only this thread writes its counts, so the copy is exact.
            if (t.counts != nullptr) std::memcpy(counts, t.counts, t.cap * sizeof(int32_t));
            std::free(t.counts);
            t.counts = counts;
            t.cap = cap;
            bump(t.counts[seq]);
            counted = true;
        }
    }
    // No array of its own (memory exhausted, or the thread is ending): the
    // block counts the pass itself.
    if (!counted) bump(iblk->tpi_hits);
}

bool hit_slot_reserve() {
    if (nblocks < blocks_cap) return true;
    const uint32_t cap = pow2_at_least(blocks_cap + 1);
    if (cap == 0) return false;
    auto *grown = static_cast<tp_iblk **>(std::realloc(blocks, cap * sizeof(tp_iblk *)));
    if (grown == nullptr) return false;
    blocks = grown;
    blocks_cap = cap;
    return true;
}

uint32_t hit_slot_add(tp_iblk *iblk) {
    blocks[nblocks] = iblk;
    return nblocks++;
}

int32_t block_hits(const tp_iblk *iblk) {
    uint32_t sum = static_cast<uint32_t>(load_relaxed(const_cast<int32_t &>(iblk->tpi_hits)));
    const Site *s = site_find(iblk->tpi_handle, iblk->tpi_id);
    if (s == nullptr || s->iblk != iblk) return static_cast<int32_t>(sum);
    for (const ThreadHits *t = threads; t != nullptr; t = t->next)
        if (s->seq < t->cap) sum += static_cast<uint32_t>(load_relaxed(t->counts[s->seq]));
    return static_cast<int32_t>(sum);
}

void hit_slots_clear() {
    for (ThreadHits *t = threads; t != nullptr; t = t->next)
        for (uint32_t i = 0; i < t->cap; ++i) store_relaxed(t->counts[i], int32_t{0});
    nblocks = 0;
}

}  // namespace ruved::detail
