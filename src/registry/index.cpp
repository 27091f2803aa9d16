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
// chain links it (tp_free_iblk checks both). Lock-free readers (testpoint,
// tp_index_lookup, tp_index_match) hold blocks they found on a chain or in
// the call-site table, so tp_index_free, which unlinks published blocks, is
// for a registry that no other thread uses any more. It leaves the requests
// that were attached active but detached, and nothing re-attaches them: a
// new block made later for the same call site only takes waiting requests.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/hit_counts.h"
#include "registry/registry.h"
#include "registry/request_index.h"
#include "registry/site_table.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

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
    store_relaxed(iblk->tpi_parms, pblk);
    pblk->ap_index = iblk;
    requests_push(&tp_root.tpr_active, pblk);
}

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
    return (reinterpret_cast<uintptr_t>(b->tpi_id) >> 3) & (TP_INDEX_BUCKETS - 1);
}

// For each (handle, list entry), the block tp_index_match's walk meets
// first: the lowest bucket, and in it the oldest. Valid while every chain is
// as this file left it; dropped when memory for it runs out, and rebuilt
// from the chains on the next use.
struct FirstBlocks {
    bool valid = true;
    std::map<std::pair<uint32_t, const tp_listblk *>, tp_iblk *> of;

    void note(tp_iblk *b) {
        auto [it, added] = of.try_emplace({b->tpi_handle, b->tpi_tpdir}, b);
        if (!added && bucket_of(b) < bucket_of(it->second)) it->second = b;
    }
    bool rebuild() REQUIRES(registry_mutex) {
        of.clear();
        try {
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
FirstBlocks first_blocks GUARDED_BY(registry_mutex);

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
    if (first_blocks.valid) {
        try {
            first_blocks.note(iblk);
        } catch (...) {
            first_blocks.of.clear();
            first_blocks.valid = false;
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

}  // namespace

namespace ruved::detail {

tp_iblk *index_match_locked(uint32_t handle, const tp_listblk *lstblk) {
    if (lstblk == nullptr || !chains_as_left() || (!first_blocks.valid && !first_blocks.rebuild()))
        return tp_index_match(handle, lstblk);
    auto it = first_blocks.of.find({handle, lstblk});
    tp_iblk *b = it != first_blocks.of.end() ? it->second : nullptr;
    TP_DBG(4, "tp_index_match(%x, %p): return %p\n", handle, static_cast<const void *>(lstblk),
           static_cast<void *>(b));
    return b;
}

}  // namespace ruved::detail

extern "C" {

RUVED_API tp_iblk *tp_index_lookup(uint32_t handle, const char *tpid) {
    if (!TP_ASSERT_TEXT(tpid != nullptr, "tpid")) return nullptr;
    TP_DBG(4, "tp_index_lookup(%x, %s): entry\n", handle, tpid);
    const Site *site = site_find(handle, tpid);
    tp_iblk *iblk = site != nullptr ? site->iblk : index_find(handle, tpid);
    TP_DBG(4, "tp_index_lookup(%x, %s): return %p\n", handle, tpid, static_cast<void *>(iblk));
    return iblk;
}

RUVED_API tp_iblk *tp_index_new(uint32_t handle, const char *tpid, const char *actid,
                                const char *desc) EXCLUDES(registry_mutex) {
    if (!TP_ASSERT_TEXT(tpid != nullptr, "tpid")) return nullptr;
    if (!TP_ASSERT_TEXT(actid != nullptr, "actid")) return nullptr;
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
    if (!site_reserve() || !hit_slot_reserve()) return nullptr;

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
    if (!TP_ASSERT_TEXT(lstblk != nullptr, "tplist")) return nullptr;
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

RUVED_API int32_t tp_index_free(void) EXCLUDES(registry_mutex) {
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
    first_blocks.of.clear();
    first_blocks.valid = true;
    sites_clear();
    hit_slots_clear();
    while (tp_iblk *b = unlinked) {
        unlinked = load_relaxed(b->tpi_next);
        store_relaxed(b->tpi_next, static_cast<tp_iblk *>(nullptr));
        release_iblk(b);
    }
    return 0;
}

RUVED_API void tp_free_iblk(tp_iblk *iblk) REQUIRES(registry_mutex) {
    if (!TP_ASSERT(iblk)) return;
    if (!TP_ASSERT_TEXT(registry_lock_held(), "tpr_lock held")) return;
    if (!TP_ASSERT_TEXT(!on_chain(iblk), "iblk off its chain")) return;
    // A block the call-site table holds is still found by testpoint.
    const Site *site = site_find(iblk->tpi_handle, iblk->tpi_id);
    if (!TP_ASSERT_TEXT(site == nullptr || site->iblk != iblk, "iblk off its chain")) return;
    release_iblk(iblk);
}

}  // extern "C"
