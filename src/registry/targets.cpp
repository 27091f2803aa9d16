// Target directories: the map from a target id (the text an operator
// addresses) to the handle it is filed under. Adding or deleting a target
// is told through the hooks of target_hooks.h to the layer that announces
// it to the test point device and the RAS channel. Target ids are unique
// within the registry. Add and delete run under tpr_lock (registration); the
// two lookups take no lock and are used by the command interpreter.
#include "registry/registry.h"
#include "registry/target_hooks.h"
#include "platform/atomics.h"
#include "platform/debug.h"

#include <cstring>

using namespace ruved::detail;

namespace {

// Published once, when the library is loaded (see target_hooks.h).
const TargetHooks *target_hooks = nullptr;

// A directory on tpr_tgtdirs that is fit to be read: of the target type and
// with a non-empty id. Anything else is reported and passed over.
bool target_dir_ok(const tp_tpdir *tpdir) {
    return TP_ASSERT(tpdir->tpd_dirtype == TP_DIR_TARGET) &&
           TP_ASSERT((tpdir->tpd_tgtlist != NULL) && (strlen(tpdir->tpd_tgtlist->tpt_idbuf) != 0));
}

// Length of rec's target id, looked at no further than its buffer.
size_t target_id_len(const tp_tgtrec *rec) { return strnlen(rec->tgr_id, sizeof rec->tgr_id); }

}  // namespace

void ruved::detail::set_target_hooks(const TargetHooks *hooks) {
    store_release(target_hooks, hooks);
}

extern "C" {

RUVED_API int32_t tp_handle_find(const char *targetid, uint32_t *handlep, tp_tpdir **dirp) {
    if (dirp != nullptr) *dirp = nullptr;
    TP_ASSERT_OR_RETURN(targetid && handlep, -1);
    *handlep = 0;
    for (tp_tpdir *tpdir = tp_root.tpr_tgtdirs; tpdir != nullptr; tpdir = tpdir->tpd_next) {
        if (!target_dir_ok(tpdir)) continue;
        if (std::strcmp(tpdir->tpd_tgtlist->tpt_idbuf, targetid) == 0) {
            *handlep = tpdir->tpd_handle;
            if (dirp != nullptr) *dirp = tpdir;
            return 0;
        }
    }
    return -1;
}

RUVED_API const char *tp_target_find(uint32_t handle, tp_tpdir **dirp) {
    if (dirp != nullptr) *dirp = nullptr;
    const char *tid = nullptr;
    for (tp_tpdir *tpdir = tp_root.tpr_tgtdirs; tpdir != nullptr; tpdir = tpdir->tpd_next) {
        if (!target_dir_ok(tpdir) || tpdir->tpd_handle != handle) continue;
        tid = tpdir->tpd_tgtlist->tpt_idbuf;
        if (dirp != nullptr) *dirp = tpdir;
        break;
    }
    TP_DBG(4, "hndl=%xh tid=%s\n", handle, tid != nullptr ? tid : "<null>");
    return tid;
}

// The id length is checked before anything reads the id as a text, so that
// an id that fills its buffer without a NUL is never read past its end.
RUVED_API int32_t tp_target_add(uint32_t handle, tp_tgtrec *rec, tp_tpdir **dirp, int32_t reg)
    REQUIRES(registry_mutex) {
    if (dirp != nullptr) *dirp = nullptr;
    TP_ASSERT_OR_RETURN(rec, TP_ERR_ARGS);
    const size_t tidlen = target_id_len(rec);
    if (!TP_ASSERT(tidlen < TP_TARGET_SSIZE)) {
        TP_DBG(7, "tgt id too long %d >= %d\n", static_cast<int>(tidlen), TP_TARGET_SSIZE);
        TP_DBG(7, "no mem");
        return TP_ERR_NOMEM;
    }
    if (tidlen == 0) {
        TP_DBG(7, "tgt id empty for hndl=%xh\n", handle);
        return TP_ERR_ARGS;
    }
    uint32_t h = 0;
    tp_tpdir *found = nullptr;
    if (tp_handle_find(rec->tgr_id, &h, &found) == 0) {
        if (h == handle) {
            if (dirp != nullptr) *dirp = found;
            return TP_TARGET_EXISTS;
        }
        TP_DBG(4, "hndl=%xh %xh not match desc=%s\n", h, handle, rec->tgr_id);
        return TP_ERR_HNDLMISMATCH;
    }
    TP_DBG(4, "%xh %s\n", handle, rec->tgr_id);

    auto *tblk = static_cast<tp_target *>(tp_malloc(sizeof(tp_target), TP_MKIND_TGTID));
    if (tblk == nullptr) {
        TP_DBG(7, "alloc failed");
        TP_DBG(7, "no mem");
        return TP_ERR_NOMEM;
    }
    tp_tpdir *tpdir = tp_new_direntry(handle);
    TP_DBG(1, "alloc(%zd) = %p\n", static_cast<ssize_t>(sizeof(tp_tpdir)),
           static_cast<void *>(tpdir));
    if (!TP_ASSERT(tpdir && tblk)) {
        TP_DBG(7, "alloc tgt %p, dir %p failed\n", static_cast<void *>(tblk),
               static_cast<void *>(tpdir));
        tp_mfree(tblk, sizeof(tp_target), TP_MKIND_TGTID);
        TP_DBG(7, "no mem");
        return TP_ERR_NOMEM;
    }
    std::memset(tblk, 0, sizeof *tblk);
    std::memcpy(tblk->tpt_idbuf, rec->tgr_id, tidlen);
    tpdir->tpd_tgtlist = tblk;
    tpdir->tpd_count = tpdir->tpd_max = 1;
    tpdir->tpd_dirtype = TP_DIR_TARGET;
    tpdir->tpd_next = tp_root.tpr_tgtdirs;
    tp_root.tpr_tgtdirs = tpdir;

    if (const TargetHooks *hooks = load_acquire(target_hooks)) hooks->filed(rec, reg);
    if (dirp != nullptr) *dirp = tpdir;
    return 0;
}

RUVED_API int32_t tp_target_delete(tp_tgtrec *rec) REQUIRES(registry_mutex) {
    TP_ASSERT_OR_RETURN(rec, TP_ERR_NOTFOUND);
    uint32_t h = 0;
    tp_tpdir *tpdir = nullptr;
    if (target_id_len(rec) >= TP_TARGET_SSIZE || tp_handle_find(rec->tgr_id, &h, &tpdir) != 0) {
        TP_DBG(7, "tgt del %xh not found\n", rec->tgr_handle);
        return TP_ERR_NOTFOUND;
    }
    if (h != rec->tgr_handle) {
        TP_DBG(5, "tgt del %xh %xh not match\n", h, rec->tgr_handle);
        return TP_ERR_NOTFOUND;
    }
    TP_DBG(5, "tgt del %xh remove\n", h);
    for (tp_tpdir **link = &tp_root.tpr_tgtdirs; *link != nullptr; link = &(*link)->tpd_next) {
        if (*link == tpdir) {
            *link = tpdir->tpd_next;
            break;
        }
    }
    tpdir->tpd_next = nullptr;
    tp_target *tblk = tpdir->tpd_tgtlist;
    tpdir->tpd_tgtlist = nullptr;
    tp_mfree(tblk, sizeof(tp_target), TP_MKIND_TGTID);
    tp_free_direntry(tpdir);
    if (const TargetHooks *hooks = load_acquire(target_hooks)) hooks->removed(rec);
    return 0;
}

}  // extern "C"
