// The run-time index: one block per (handle, call site), keyed by the
// address of the id text the caller of testpoint passes, in 64 buckets
// chosen by bits 3 to 8 of that address. Blocks are made on a call site's
// first pass under tpr_lock, filled completely (list entry, default action,
// a waiting request attached) and only then linked at the chain's tail with
// a release store; lookups walk the chains with acquire loads and no lock.
// A block is published only with its list entry: when the entry cannot be
// made the block is released unpublished and the call site's next pass
// tries again.
//
// Beside the chains, every block made here is entered in the call-site
// table (site_table.h), which testpoint and tp_index_lookup read first, and
// gets a hit counter per thread (hit_counts.h); the chains stay what the
// exported walks and printers read. Each bucket's last block is remembered
// so that linking one costs the same however long the chain; a chain that
// changed behind the index's back (a head or a tail that is not the one
// remembered) is walked once to find its end again.
//
// The freeing rule: a block is released under tpr_lock and only once no
// chain links it (tp_free_iblk takes the lock unless its caller holds it,
// and checks the chains). Lock-free readers (testpoint, tp_index_lookup,
// tp_index_match) hold blocks they found on a chain or in the call-site
// table, so tp_index_free, which unlinks published blocks, is for a registry
// that no other thread uses any more. It leaves the requests that were
// attached active but detached, and nothing re-attaches them: a new block
// made later for the same call site only takes waiting requests.
//
// Each block also keeps the bases of the point's newest arming (its counts
// when the request was armed), so that a waiter can count what that request
// did and nothing that came before it.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/entry_index.h"
#include "registry/hit_counts.h"
#include "registry/registry.h"
#include "registry/request_index.h"
#include "registry/site_table.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <utility>
#include <vector>

using namespace ruved::detail;

namespace {

const char *or_null(const char *s) { return s != nullptr && *s != '\0' ? s : "<null>"; }

// Takes the newest waiting request of the handle that the call site's id
// field-matches, binds it to the block's list entry and attaches it.
void attach_waiting(tp_iblk *iblk, uint32_t handle, const char *tpid) REQUIRES(registry_mutex) {
    tp_actparms *pblk = tp_actparms_listget(handle, &tp_root.tpr_wait, tpid, TP_LIST_EXACT);
    if (pblk == nullptr) return;
    TP_DBG(4, "(%s): found act req \n    target %s action %s, d %d, c %d, r %d\n", pblk->ap_id,
           or_null(pblk->ap_target), or_null(pblk->ap_actid), pblk->ap_delay, pblk->ap_count,
           pblk->ap_repeat);
    if (pblk->ap_tpdir != nullptr)
        (void)TP_ASSERT(strlen(pblk->ap_tpdir->tpl_id) <= strlen(iblk->tpi_tpdir->tpl_id));
    pblk->ap_tpdir = iblk->tpi_tpdir;
    (void)TP_ASSERT(strlen(iblk->tpi_tpdir->tpl_id) < TP_SSIZE);
    copy_id(pblk->ap_id, iblk->tpi_tpdir->tpl_id);
    if (pblk->ap_action != iblk->tpi_action) {
        if (pblk->ap_action == nullptr) {
            pblk->ap_action = iblk->tpi_action;
            TP_DBG(4, "tp_index_new:get req act:%s from TP\n", pblk->ap_action->tpa_name);
        } else {
            TP_DBG(4, "act=%s overrides TP act=%s\n", pblk->ap_action->tpa_name,
                   iblk->tpi_action != nullptr ? iblk->tpi_action->tpa_name : "None");
        }
    }
    iblk->tpi_armed = 1;  // its bases stay 0: the block is new
    store_relaxed(iblk->tpi_parms, pblk);
    pblk->ap_index = iblk;
    requests_push(&tp_root.tpr_active, pblk);
}

// For each (handle, list entry), its blocks in the order they were linked,
// for tp_index_match (the first the walk meets: the lowest bucket, and in it
// the oldest) and for the counts of a point. Valid while every chain is as
// this file left it; dropped when memory for it runs out, and rebuilt from
// the chains on the next use.
struct EntryBlocks {
    bool valid = true;
    std::map<std::pair<uint32_t, const tp_listblk *>, std::vector<tp_iblk *>> of;

    void note(tp_iblk *b) { of[{b->tpi_handle, b->tpi_tpdir}].push_back(b); }
    bool rebuild() REQUIRES(registry_mutex) {
        of.clear();
        try {
            // Bucket by bucket, each chain from its head: linking order
            // within a bucket, which is all that tp_index_match's order needs.
            for (tp_iblk *&head : tp_root.tpr_index)
                for (tp_iblk *b = load_relaxed(head); b != nullptr; b = load_relaxed(b->tpi_next))
                    note(b);
        } catch (...) {
            of.clear();
            return valid = false;
        }
        return valid = true;
    }
};
EntryBlocks entry_blocks GUARDED_BY(registry_mutex);

// The first and last block of each chain as this file last linked them.
struct ChainEnds {
    tp_iblk *head;
    tp_iblk *tail;
};
ChainEnds chain_ends[TP_INDEX_BUCKETS] GUARDED_BY(registry_mutex) = {};

// The link that a new block of tpid's bucket goes into. When the chain is
// not as last left here, it is walked: *found is then a block of (handle,
// tpid) already on it (one the call-site table does not hold), or null.
tp_iblk **chain_tail_link(uint32_t handle, const char *tpid, tp_iblk **found)
    REQUIRES(registry_mutex) {
    tp_iblk *&head = index_bucket(tpid);
    ChainEnds &ends = chain_ends[&head - tp_root.tpr_index];
    *found = nullptr;
    if (load_relaxed(head) != ends.head ||
        (ends.tail != nullptr && load_relaxed(ends.tail->tpi_next) != nullptr)) {
        // Blocks linked from outside are not in entry_blocks either.
        entry_blocks.valid = false;
        ends = {load_relaxed(head), nullptr};
        for (tp_iblk *b = ends.head; b != nullptr; b = load_relaxed(b->tpi_next)) {
            if (*found == nullptr && b->tpi_id == tpid && b->tpi_handle == handle) *found = b;
            ends.tail = b;
        }
    }
    return ends.tail != nullptr ? &ends.tail->tpi_next : &head;
}

// Whether every chain is as this file last left it.
bool chains_as_left() REQUIRES(registry_mutex) {
    for (size_t b = 0; b < TP_INDEX_BUCKETS; ++b) {
        const ChainEnds &ends = chain_ends[b];
        if (load_relaxed(tp_root.tpr_index[b]) != ends.head ||
            (ends.tail != nullptr && load_relaxed(ends.tail->tpi_next) != nullptr))
            return false;
    }
    return true;
}

size_t bucket_of(const tp_iblk *b) {
    return static_cast<size_t>(&index_bucket(b->tpi_id) - tp_root.tpr_index);
}

// Links a filled block at its chain's end and enters it in the call-site
// table; room in the table and for its counter was reserved.
void publish(tp_iblk **link, tp_iblk *iblk) REQUIRES(registry_mutex) {
    (void)TP_ASSERT(*link == NULL);
    tp_iblk *&head = index_bucket(iblk->tpi_id);
    ChainEnds &ends = chain_ends[&head - tp_root.tpr_index];
    store_release(*link, iblk);
    if (ends.head == nullptr) ends.head = iblk;
    ends.tail = iblk;
    site_insert(iblk, hit_slot_add(iblk));
    if (entry_blocks.valid) {
        try {
            entry_blocks.note(iblk);
        } catch (...) {
            entry_blocks.of.clear();
            entry_blocks.valid = false;
        }
    }
}

// Whether a chain of the index links iblk (a corrupt id pointer cannot hide
// it: every chain is walked).
bool on_chain(const tp_iblk *iblk) REQUIRES(registry_mutex) {
    for (tp_iblk *&head : tp_root.tpr_index)
        for (tp_iblk *b = load_relaxed(head); b != nullptr; b = load_relaxed(b->tpi_next))
            if (b == iblk) return true;
    return false;
}

// Detaches the block's request and releases the block, which no chain and
// no call-site slot holds any more.
void release_iblk(tp_iblk *iblk) REQUIRES(registry_mutex) {
    if (tp_actparms *pblk = load_relaxed(iblk->tpi_parms)) {
        // Only a request that points back is detached; another block's
        // request keeps its link.
        if (TP_ASSERT(pblk->ap_index == iblk)) pblk->ap_index = nullptr;
        store_relaxed(iblk->tpi_parms, static_cast<tp_actparms *>(nullptr));
    }
    tp_mfree(iblk, sizeof(tp_iblk), TP_MKIND_IBLK);
}

// Calls f for every published block of handle whose list entry has the id:
// the blocks of the entries with that id, through the entry index and the
// map of each entry's blocks; when either cannot answer, every chain is
// walked.
template <typename F>
void for_each_block_of(uint32_t handle, const char *id, F f) REQUIRES(registry_mutex) {
    std::span<const EntryRef> entries;
    if (chains_as_left() && (entry_blocks.valid || entry_blocks.rebuild()) &&
        entries_with_id(handle, id, &entries)) {
        for (const EntryRef &e : entries)
            if (auto it = entry_blocks.of.find({handle, e.lb}); it != entry_blocks.of.end())
                for (tp_iblk *b : it->second) f(b);
        return;
    }
    for (tp_iblk *&head : tp_root.tpr_index)
        for (tp_iblk *b = load_relaxed(head); b != nullptr; b = load_relaxed(b->tpi_next))
            if (b->tpi_handle == handle && b->tpi_tpdir != nullptr &&
                b->tpi_tpdir->tpl_id != nullptr && std::strcmp(b->tpi_tpdir->tpl_id, id) == 0)
                f(b);
}

}  // namespace

namespace ruved::detail {

tp_iblk *index_match_locked(uint32_t handle, const tp_listblk *lstblk) {
    if (lstblk == nullptr || !chains_as_left() || (!entry_blocks.valid && !entry_blocks.rebuild()))
        return tp_index_match(handle, lstblk);
    tp_iblk *first = nullptr;
    if (auto it = entry_blocks.of.find({handle, lstblk}); it != entry_blocks.of.end())
        for (tp_iblk *b : it->second)
            if (first == nullptr || bucket_of(b) < bucket_of(first)) first = b;
    TP_DBG(4, "tp_index_match(%x, %p): return %p\n", handle, static_cast<const void *>(lstblk),
           static_cast<void *>(first));
    return first;
}

void note_arming(uint32_t handle, const char *id) {
    for_each_block_of(handle, id, [](tp_iblk *b) REQUIRES(registry_mutex) {
        b->tpi_armhits = block_hits(b);
        b->tpi_armtrigs = load_relaxed(b->tpi_trigs);
        b->tpi_armed = 1;
    });
}

PointCounts point_counts(uint32_t handle, const char *id) {
    PointCounts c;
    for_each_block_of(handle, id, [&](tp_iblk *b) REQUIRES(registry_mutex) {
        const int32_t hits = block_hits(b), trigs = load_relaxed(b->tpi_trigs);
        c.hits += hits;
        c.trigs += trigs;
        c.armhits += hits - b->tpi_armhits;
        c.armtrigs += trigs - b->tpi_armtrigs;
        c.armed = c.armed || b->tpi_armed != 0;
    });
    return c;
}

}  // namespace ruved::detail

extern "C" {

RUVED_API tp_iblk *tp_index_lookup(uint32_t handle, const char *tpid) {
    TP_ASSERT_OR_RETURN(tpid != nullptr, nullptr, "tpid");
    TP_DBG(4, "tp_index_lookup(%x, %s): entry\n", handle, tpid);
    const Site *site = site_find(handle, tpid);
    tp_iblk *iblk = site != nullptr ? site->iblk : index_find(handle, tpid);
    TP_DBG(4, "tp_index_lookup(%x, %s): return %p\n", handle, tpid, static_cast<void *>(iblk));
    return iblk;
}

RUVED_API tp_iblk *tp_index_new(uint32_t handle, const char *tpid, const char *actid,
                                const char *desc) EXCLUDES(registry_mutex) {
    TP_ASSERT_OR_RETURN(tpid != nullptr, nullptr, "tpid");
    TP_ASSERT_OR_RETURN(actid != nullptr, nullptr, "actid");
    TP_DBG(4, "hndl=%xh %s %s %s\n", handle, tpid, actid, desc != nullptr ? desc : "<null>");
    RegistryLock lock;

    if (const Site *site = site_find(handle, tpid)) {
        TP_DBG(4, "found matching index %p\n", static_cast<void *>(site->iblk));
        return site->iblk;
    }
    tp_iblk *on_chain_only = nullptr;
    tp_iblk **iblkp = chain_tail_link(handle, tpid, &on_chain_only);
    if (on_chain_only != nullptr) {
        TP_DBG(4, "found matching index %p\n", static_cast<void *>(on_chain_only));
        return on_chain_only;
    }
    if (!site_reserve(tpid) || !hit_slot_reserve()) return nullptr;

    auto *iblk = static_cast<tp_iblk *>(tp_malloc(sizeof(tp_iblk), TP_MKIND_IBLK));
    if (iblk == nullptr) return nullptr;
    std::memset(iblk, 0, sizeof *iblk);
    TP_DBG(4, "iblk allocated %p\n", static_cast<void *>(iblk));
    iblk->tpi_id = tpid;
    iblk->tpi_handle = handle;

    iblk->tpi_tpdir = tp_tpid_find(handle, tpid, TP_FIND_EXACT);
    if (iblk->tpi_tpdir == nullptr) {
        TP_DBG(4, "tp_index_new(%x, %s, %s): adding auto direntry\n", handle, tpid, actid);
        iblk->tpi_tpdir = tp_auto_direntry(handle, tpid, actid, desc);
    } else {
        TP_DBG(4, "(%x, %s, %s): found existing direntry %p %s\n", handle, tpid, actid,
               static_cast<void *>(iblk->tpi_tpdir), iblk->tpi_tpdir->tpl_id);
    }
    if (iblk->tpi_tpdir == nullptr) {
        // A published block without its entry could never be armed; this one
        // was never linked, so no reader holds it.
        TP_DBG(7, "tp_index_new(%x, %s): no list entry, next pass tries again\n", handle, tpid);
        tp_mfree(iblk, sizeof(tp_iblk), TP_MKIND_IBLK);
        return nullptr;
    }
    iblk->tpi_action = tp_action_find(handle, actid, TP_FIND_EXACT);
    attach_waiting(iblk, handle, tpid);

    publish(iblkp, iblk);
    TP_DBG(4, "tp_index_new: returning %p\n", static_cast<void *>(iblk));
    return iblk;
}

RUVED_API tp_iblk *tp_index_match(uint32_t handle, const tp_listblk *lstblk) {
    TP_ASSERT_OR_RETURN(lstblk != nullptr, nullptr, "tplist");
    TP_DBG(4, "tp_index_match(%x, %p): entry\n", handle, static_cast<const void *>(lstblk));
    for (tp_iblk *&head : tp_root.tpr_index) {
        for (tp_iblk *b = load_acquire(head); b != nullptr; b = load_acquire(b->tpi_next)) {
            if (b->tpi_tpdir == lstblk && b->tpi_handle == handle) {
                TP_DBG(4, "tp_index_match(%x, %p): return %p(%s, 0x%x)\n", handle,
                       static_cast<const void *>(lstblk), static_cast<void *>(b), b->tpi_id,
                       b->tpi_handle);
                return b;
            }
        }
    }
    TP_DBG(4, "tp_index_match(%x, %p): failed lookup\n", handle, static_cast<const void *>(lstblk));
    return nullptr;
}

RUVED_API int32_t tp_index_free(void) {
    RegistryLock lock;
    // Every chain is emptied first, so that the blocks are off their chains
    // when they are released; no reader is left to hold the call-site table.
    tp_iblk *unlinked = nullptr;
    for (tp_iblk *&head : tp_root.tpr_index) {
        while (tp_iblk *b = load_relaxed(head)) {
            store_release(head, load_relaxed(b->tpi_next));
            store_relaxed(b->tpi_next, unlinked);
            unlinked = b;
        }
    }
    for (ChainEnds &ends : chain_ends) ends = {};
    entry_blocks.of.clear();
    entry_blocks.valid = true;
    sites_clear();
    hit_slots_clear();
    while (tp_iblk *b = unlinked) {
        unlinked = load_relaxed(b->tpi_next);
        store_relaxed(b->tpi_next, static_cast<tp_iblk *>(nullptr));
        release_iblk(b);
    }
    return 0;
}

RUVED_API void tp_free_iblk(tp_iblk *iblk) {
    if (!TP_ASSERT(iblk)) return;
    RegistryLock lock;
    if (!TP_ASSERT(!on_chain(iblk), "iblk off its chain")) return;
    // A block the call-site table holds is still found by testpoint.
    const Site *site = site_find(iblk->tpi_handle, iblk->tpi_id);
    if (!TP_ASSERT(site == nullptr || site->iblk != iblk, "iblk off its chain")) return;
    // Its chain's ends as last seen here may name it (it was unlinked from
    // outside): forget them, so the next link walks the chain again.
    chain_ends[bucket_of(iblk)] = {};
    release_iblk(iblk);
}

}  // extern "C"
