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
// The freeing rule: a block is released under tpr_lock and only once no
// chain links it (tp_free_iblk takes the lock unless its caller holds it,
// and checks the chains). Lock-free readers (testpoint,
// tp_index_lookup, tp_index_match) hold blocks they found on a chain, so
// tp_index_free, which unlinks published blocks, is for a registry that no
// other thread uses any more. It leaves the requests that were attached
// active but detached, and nothing re-attaches them: a new block made later
// for the same call site only takes waiting requests.
//
// Each block also keeps the bases of the point's newest arming (its counts
// when the request was armed), so that a waiter can count what that request
// did and nothing that came before it.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"

#include <cstdint>
#include <cstring>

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
    pblk->ap_next = tp_root.tpr_active;
    tp_root.tpr_active = pblk;
}

// Whether a chain of the index links iblk (a corrupt id pointer cannot hide
// it: every chain is walked).
bool on_chain(const tp_iblk *iblk) REQUIRES(registry_mutex) {
    for (tp_iblk *&head : tp_root.tpr_index)
        for (tp_iblk *b = load_relaxed(head); b != nullptr; b = load_relaxed(b->tpi_next))
            if (b == iblk) return true;
    return false;
}

// Releases iblk, which no chain may link (checked: a refused block is
// reported and kept), detaching its request.
void free_iblk(tp_iblk *iblk) REQUIRES(registry_mutex) {
    if (!TP_ASSERT_TEXT(!on_chain(iblk), "iblk off its chain")) return;
    if (tp_actparms *pblk = load_relaxed(iblk->tpi_parms)) {
        // Only a request that points back is detached; another block's
        // request keeps its link.
        if (TP_ASSERT(pblk->ap_index == iblk)) pblk->ap_index = nullptr;
        store_relaxed(iblk->tpi_parms, static_cast<tp_actparms *>(nullptr));
    }
    tp_mfree(iblk, sizeof(tp_iblk), TP_MKIND_IBLK);
}

// Calls f for every published block of handle whose list entry has the id.
template <typename F>
void for_each_block_of(uint32_t handle, const char *id, F f) REQUIRES(registry_mutex) {
    for (tp_iblk *&head : tp_root.tpr_index)
        for (tp_iblk *b = load_relaxed(head); b != nullptr; b = load_relaxed(b->tpi_next))
            if (b->tpi_handle == handle && b->tpi_tpdir != nullptr &&
                b->tpi_tpdir->tpl_id != nullptr && std::strcmp(b->tpi_tpdir->tpl_id, id) == 0)
                f(b);
}

}  // namespace

namespace ruved::detail {

void note_arming(uint32_t handle, const char *id) {
    for_each_block_of(handle, id, [](tp_iblk *b) {
        b->tpi_armhits = load_relaxed(b->tpi_hits);
        b->tpi_armtrigs = load_relaxed(b->tpi_trigs);
        b->tpi_armed = 1;
    });
}

PointCounts point_counts(uint32_t handle, const char *id) {
    PointCounts c;
    for_each_block_of(handle, id, [&](tp_iblk *b) {
        const int32_t hits = load_relaxed(b->tpi_hits), trigs = load_relaxed(b->tpi_trigs);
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
    if (!TP_ASSERT_TEXT(tpid != nullptr, "tpid")) return nullptr;
    TP_DBG(4, "tp_index_lookup(%x, %s): entry\n", handle, tpid);
    tp_iblk *iblk = index_find(handle, tpid);
    TP_DBG(4, "tp_index_lookup(%x, %s): return %p\n", handle, tpid, static_cast<void *>(iblk));
    return iblk;
}

RUVED_API tp_iblk *tp_index_new(uint32_t handle, const char *tpid, const char *actid,
                                const char *desc) EXCLUDES(registry_mutex) {
    if (!TP_ASSERT_TEXT(tpid != nullptr, "tpid")) return nullptr;
    if (!TP_ASSERT_TEXT(actid != nullptr, "actid")) return nullptr;
    TP_DBG(4, "hndl=%xh %s %s %s\n", handle, tpid, actid, desc != nullptr ? desc : "<null>");
    RegistryLock lock;

    tp_iblk **iblkp = &index_bucket(tpid);
    for (tp_iblk *b; (b = load_relaxed(*iblkp)) != nullptr; iblkp = &b->tpi_next) {
        if (b->tpi_id == tpid && b->tpi_handle == handle) {
            TP_DBG(4, "found matching index %p\n", static_cast<void *>(b));
            return b;
        }
    }
    (void)TP_ASSERT(*iblkp == NULL);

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

    store_release(*iblkp, iblk);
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

RUVED_API int32_t tp_index_free(void) {
    RegistryLock lock;
    // Every chain is emptied first, so that the blocks are off their chains
    // when they are released.
    tp_iblk *unlinked = nullptr;
    for (tp_iblk *&head : tp_root.tpr_index) {
        while (tp_iblk *b = load_relaxed(head)) {
            store_release(head, load_relaxed(b->tpi_next));
            store_relaxed(b->tpi_next, unlinked);
            unlinked = b;
        }
    }
    while (tp_iblk *b = unlinked) {
        unlinked = load_relaxed(b->tpi_next);
        free_iblk(b);
    }
    return 0;
}

RUVED_API void tp_free_iblk(tp_iblk *iblk) {
    if (!TP_ASSERT(iblk)) return;
    RegistryLock lock;
    free_iblk(iblk);
}

}  // extern "C"
