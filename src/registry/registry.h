// Helpers private to the library that the registry, the command interpreter
// and the client API share: the tpr_lock capability and guard, the lock
// contract of the registry's C entry points, the handle that names no
// registrant, bounded copies into the fixed id fields of the registry
// records, the identifier character test, the lock-free index walk, what
// deregistration leaves behind, and the allocation-failure hook that tests
// use to exhaust tp_malloc.
//
// Lock-free words: bucket heads and tpi_next links are published with a
// release store after the new block is fully filled, and read with acquire
// loads, so a reader that sees a block sees its fields (the call-site table,
// site_table.h, publishes its slots the same way). tpi_parms is written only
// under tpr_lock and read without it on the unarmed path (a non-null value
// is re-read under the lock before use). Counters (the per-thread hit
// counters of hit_counts.h, tpi_hits, tpi_trigs, the accounting counters)
// are relaxed load/store pairs: a lost count under contention is allowed, a
// data race is not.
#pragma once

#include <ruved/tp_client.h>
#include <ruved/tp_cmd.h>
#include <ruved/tp_registry.h>

#include "platform/atomics.h"
#include "platform/thread_safety.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ruved::detail {

// tpr_lock as the analysis sees it. The mutex itself stays in the public C
// record tp_root (its layout is documented); this empty object only names it,
// so that functions can say they need it (REQUIRES), take it (EXCLUDES) or
// hold it for a scope (RegistryLock). The fields it guards are the C
// record's and carry the rule in their comments, since a C header cannot
// hold the attributes.
class CAPABILITY("mutex") RegistryMutex {};

inline RegistryMutex registry_mutex;

// Holds tpr_lock for the life of the object, unless the calling thread
// already holds it: then that hold covers the scope and is left as it is.
// A C caller locks tp_root.tpr_lock itself (filing with tp_reg_list, as the
// registration contract tells it to), so the owner is the mutex's to know:
// tp_init makes tpr_lock an error-checking mutex, which answers its owner's
// lock with EDEADLK instead of deadlocking. Inside the library the lock is
// not recursive: the analysis refuses a guard taken under another.
class SCOPED_CAPABILITY RegistryLock {
public:
    RegistryLock() ACQUIRE(registry_mutex)
        : owned_(pthread_mutex_lock(&tp_root.tpr_lock) != EDEADLK) {}
    ~RegistryLock() RELEASE() {
        if (owned_) pthread_mutex_unlock(&tp_root.tpr_lock);
    }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;

private:
    bool owned_;  // taken here, so released here
};

// The handle that names no registrant: what the handle table and the device
// give when they have none, and what a registrant passes to ask the device
// for one.
constexpr uint32_t kNoHandle = 0xFFFFFFFFu;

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
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// The run-time index bucket of an id pointer: bits 3 to 8 of its address.
inline tp_iblk *&index_bucket(const char *tpid) {
    return tp_root.tpr_index[(reinterpret_cast<uintptr_t>(tpid) >> 3) & (TP_INDEX_BUCKETS - 1)];
}

// The lock-free walk of the index: the block of (handle, tpid pointer), or
// null. Acquire loads of the bucket head and links, two word compares per
// block; no trace, since testpoint's unarmed pass is this walk.
inline tp_iblk *index_find(uint32_t handle, const char *tpid) {
    tp_iblk *b = load_acquire(index_bucket(tpid));
    while (b != nullptr && (b->tpi_id != tpid || b->tpi_handle != handle))
        b = load_acquire(b->tpi_next);
    return b;
}

// A test point's counts, summed over the index blocks of one handle whose
// list entry has the point's id (every call site of the point).
struct PointCounts {
    int32_t hits = 0, trigs = 0;        // in all, since each block was made
    int32_t armhits = 0, armtrigs = 0;  // since the point's newest request was armed
    bool armed = false;                 // a request was armed while one of the blocks existed
};

// The arming of a request for the point id of handle: every block of the
// point takes its counts of now as its bases (a block made later counts from
// 0). Call it in the same hold of tpr_lock that arms or parks the request.
void note_arming(uint32_t handle, const char *id) REQUIRES(registry_mutex);

// The counts of the point id of handle (hits summed over every thread),
// through the entry index and the blocks of each entry.
PointCounts point_counts(uint32_t handle, const char *id) REQUIRES(registry_mutex);

// An identity block (class, unit, num, instance) of its own, for the
// platform calls that fill one.
struct Ident {
    TP_IDENT_FIELDS;
};
static_assert(sizeof(Ident) == TP_IDENT_SIZE, "identity block is 52 bytes");

// Test hook: the next n calls of tp_malloc succeed, then up to `failures`
// calls fail (all of them while failures is negative), after which the hook
// switches itself off. A negative n switches it off at once. Costs tp_malloc
// one relaxed load while off.
void set_alloc_fail_after(int32_t n, int32_t failures = -1);

// Calls of tp_malloc that the hook has failed since the process started.
int32_t alloc_failures_injected();

// tp_index_match for a caller that holds tpr_lock: the same block, found
// through a map of the first block of each list entry rather than a walk of
// every chain.
tp_iblk *index_match_locked(uint32_t handle, const tp_listblk *lstblk) REQUIRES(registry_mutex);

// Unlinks pblk itself (compared by address) from the list at *head; false
// when it is not on that list.
bool unlink_request(tp_actparms **head, tp_actparms *pblk) REQUIRES(registry_mutex);

// Allocation kind of the registry's own copies of a deregistered list's texts.
constexpr int32_t kMkindText = TP_MKIND_ARGV + 1;

// Deregistration of an action table of handle (count entries): requests of
// the handle bound to one of its actions are released and index blocks drop
// it as their default, so that nothing points into the table afterwards.
// Returns the requests released.
int32_t forget_actions(uint32_t handle, const tp_actblk *acts, int32_t count)
    REQUIRES(registry_mutex);

// Deregistration of a test point list of handle: every filed entry that
// still points at the list's texts gets registry-owned copies of them, so
// that the entry (and the index blocks and requests bound to it) stays valid
// after the registrant frees its texts. Returns the entries copied, or
// TP_ERR_NOMEM when a copy could not be made (the entry keeps the
// registrant's texts and the deregistration reports the failure).
int32_t detach_list_texts(uint32_t handle, const tp_listblk *list) REQUIRES(registry_mutex);

// Releases the text copies of the entries of one automatic directory's
// array (n entries), as its array is released.
void release_list_texts(const tp_listblk *entries, int32_t n) REQUIRES(registry_mutex);

// Adds the text copies alive to *blocks and their bytes to *bytes, for walks
// that account for every registry block of a registry no thread changes.
void count_list_texts(int32_t *blocks, int32_t *bytes);

}  // namespace ruved::detail

// The lock contract of the registry's C entry points, for the C++ callers
// inside the library (C callers have only the comments in the public
// headers): these change the lists tpr_lock guards and run with it held...
extern "C" {
int32_t tp_target_add(uint32_t handle, tp_tgtrec *rec, tp_tpdir **dirp, int32_t reg)
    REQUIRES(ruved::detail::registry_mutex);
int32_t tp_target_delete(tp_tgtrec *rec) REQUIRES(ruved::detail::registry_mutex);
tp_listblk *tp_auto_direntry(uint32_t handle, const char *tpid, const char *actid, const char *desc)
    REQUIRES(ruved::detail::registry_mutex);
int32_t tp_reg_list(uint32_t handle, tp_listblk *list) REQUIRES(ruved::detail::registry_mutex);
int32_t tp_reg_act(uint32_t handle, tp_actblk *acts) REQUIRES(ruved::detail::registry_mutex);
// ...this one takes it, and the library never calls it with it held...
tp_iblk *tp_index_new(uint32_t handle, const char *tpid, const char *actid, const char *desc)
    EXCLUDES(ruved::detail::registry_mutex);
// ...and these work either way: they take it unless the calling thread holds
// it (RegistryLock). The releasers also check that nothing can reach what
// they free. tp_index_free, tp_free_iblk, tp_free_autodir and the printers
// of ruved/tp_cmd.h that read the lists.
int32_t tp_index_free(void);
void tp_free_iblk(tp_iblk *iblk);
void tp_free_autodir(tp_tpdir *tpdir);
}
