// Automatic test point directories: the registry-owned arrays of at most
// TP_AUTO_MAX entries into which registered test point lists and the first
// hits of unregistered test points are filed. Entries store the registrant's
// pointers, never the texts (until the list is deregistered: then the
// registry's own copies). Filing an entry binds the waiting requests that
// name it. Filing is called with tpr_lock held; the releaser takes it
// unless its caller holds it, and releases an array only once no directory
// list, index block or request can reach it.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/entry_index.h"
#include "registry/registry.h"
#include "registry/request_index.h"

#include <cstdint>
#include <cstring>

using namespace ruved::detail;

namespace {

constexpr uint32_t kAutoListBytes = (TP_AUTO_MAX + 1) * sizeof(tp_listblk);

// The newest automatic directory of handle with a free entry, or a new one
// at the head of tpr_tpdirs; null when memory is exhausted.
tp_tpdir *dir_with_room(uint32_t handle) REQUIRES(registry_mutex) {
    tp_tpdir *room = nullptr;
    if (entries_dir_with_room(handle, &room)) {
        if (room != nullptr) return room;
    } else {
        for (tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next)
            if (d->tpd_dirtype == TP_DIR_TPAUTO && d->tpd_handle == handle &&
                d->tpd_tplist != nullptr && d->tpd_count < d->tpd_max)
                return d;
    }
    auto *lb = static_cast<tp_listblk *>(tp_malloc(kAutoListBytes, TP_MKIND_AUTOLIST));
    TP_ASSERT_OR_RETURN(lb, nullptr);
    std::memset(lb, 0, kAutoListBytes);
    tp_tpdir *tpdir = tp_new_direntry(handle);
    if (tpdir == nullptr) {
        tp_mfree(lb, kAutoListBytes, TP_MKIND_AUTOLIST);
        return nullptr;
    }
    TP_DBG(4, "new direntry %p\n", static_cast<void *>(tpdir));
    tpdir->tpd_tplist = lb;
    tpdir->tpd_count = 0;
    tpdir->tpd_max = TP_AUTO_MAX;
    tpdir->tpd_dirtype = TP_DIR_TPAUTO;
    tpdir->tpd_next = tp_root.tpr_tpdirs;
    tp_root.tpr_tpdirs = tpdir;
    entries_dir_added(tpdir);
    return tpdir;
}

// Whether entry is one of the array's TP_AUTO_MAX + 1 entries.
bool in_array(const tp_listblk *entry, const tp_listblk *array) {
    const auto p = reinterpret_cast<uintptr_t>(entry), a = reinterpret_cast<uintptr_t>(array);
    return array != nullptr && p >= a && p < a + kAutoListBytes;
}

// Whether neither tpr_tpdirs, nor an index block, nor a request reaches
// tpdir or its entry array.
bool unreachable(const tp_tpdir *tpdir) REQUIRES(registry_mutex) {
    for (const tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next)
        if (d == tpdir) return false;
    const tp_listblk *array = tpdir->tpd_tplist;
    for (tp_iblk *&head : tp_root.tpr_index)
        for (const tp_iblk *b = load_relaxed(head); b != nullptr; b = load_relaxed(b->tpi_next))
            if (in_array(b->tpi_tpdir, array)) return false;
    for (const tp_actparms *list : {tp_root.tpr_wait, tp_root.tpr_active})
        for (const tp_actparms *p = list; p != nullptr; p = p->ap_next)
            if (in_array(p->ap_tpdir, array)) return false;
    return true;
}

}  // namespace

extern "C" {

RUVED_API tp_listblk *tp_auto_direntry(uint32_t handle, const char *tpid, const char *actid,
                                       const char *desc) REQUIRES(registry_mutex) {
    TP_ASSERT_OR_RETURN(tpid != nullptr, nullptr, "tpid");
    TP_DBG(4, "%x, %s, %s\n", handle, tpid, actid != nullptr ? actid : "<null>");
    if (tp_listblk *found = tp_tpid_find(handle, tpid, TP_FIND_EXACT)) return found;

    tp_tpdir *tpdir = dir_with_room(handle);
    if (tpdir == nullptr) return nullptr;
    tp_listblk *lb = &tpdir->tpd_tplist[tpdir->tpd_count];
    TP_ASSERT_OR_RETURN(lb->tpl_id == NULL, nullptr);  // never overwrite a filed entry
    ++tpdir->tpd_count;

    // Malformed ids are reported but filed: the registrant's own text names it.
    const int32_t flen = tp_fieldlen(tpid);
    (void)TP_VERIFY(flen < TP_SSIZE, "tp_fieldlen(tpid) < TP_SSIZE", flen, TP_SSIZE);
    (void)TP_ASSERT(tp_fieldcnt(tpid) <= 2);

    lb->tpl_id = tpid;
    lb->tpl_actid = actid;
    lb->tpl_desc = desc != nullptr ? desc : tp_auto_desc;
    entries_filed(tpdir, lb);
    TP_DBG(1, "added %p %s %s\n", static_cast<void *>(lb), tpid, lb->tpl_desc);
    // Waiting requests that name it are bound; they wait for its first hit.
    requests_bind_waiting(handle, lb);
    return lb;
}

// Takes tpr_lock unless the caller holds it.
RUVED_API void tp_free_autodir(tp_tpdir *tpdir) {
    if (!TP_ASSERT(tpdir)) return;
    if (!TP_ASSERT(tpdir->tpd_dirtype == TP_DIR_TPAUTO)) return;
    RegistryLock lock;
    if (!TP_ASSERT(unreachable(tpdir), "tpdir unreachable")) return;
    tp_listblk *lb = tpdir->tpd_tplist;
    tpdir->tpd_tplist = nullptr;
    entries_changed();
    if (lb != nullptr) release_list_texts(lb, tpdir->tpd_count);
    tp_mfree(lb, kAutoListBytes, TP_MKIND_AUTOLIST);
}

}  // extern "C"
