// The three searches built on tp_match: a test point of one handle, an
// action visible to a handle, and a request on a request list. Exact mode
// takes the first full match; prefix mode takes a full match at once and
// otherwise a single partial match, so an ambiguous abbreviation finds
// nothing. Callers hold tpr_lock where the lists may change under them. A
// test point is found through the entry index (entry_index.h), which gives
// the walk's answer; the walk is what runs when the index cannot answer.
#include "registry/registry.h"
#include "platform/debug.h"
#include "registry/entry_index.h"
#include "registry/request_index.h"

using namespace ruved::detail;

namespace {

// Keeps the outcome of a walk: a full match ends it, partial ones are
// counted and the last remembered.
template <typename T>
struct Best {
    T *full = nullptr;
    T *partial = nullptr;
    int32_t partials = 0;

    // Returns true when the walk can stop.
    bool offer(T *entry, int32_t match) {
        if (match == 2) {
            full = entry;
            return true;
        }
        if (match == 1) {
            partial = entry;
            ++partials;
        }
        return false;
    }
    T *result() const { return full != nullptr ? full : partials == 1 ? partial : nullptr; }
};

// The entry index's answer. The searches run with tpr_lock held, as the
// registry's header says of their callers; the analysis cannot see that
// through the C entry point.
bool indexed_tpid_find(uint32_t handle, const char *tpid, int32_t mode,
                       tp_listblk **found) NO_THREAD_SAFETY_ANALYSIS {
    return entries_find(handle, tpid, mode, found);
}

// The request found through the request index, taken off its list.
tp_actparms *take_request(uint32_t handle, tp_actparms **head, const char *id,
                          int32_t mode) NO_THREAD_SAFETY_ANALYSIS {
    tp_actparms *p = requests_find(head, handle, id, mode);
    return p != nullptr && requests_unlink(head, p) ? p : nullptr;
}

}  // namespace

extern "C" {

RUVED_API tp_listblk *tp_tpid_find(uint32_t handle, const char *tpid, int32_t mode) {
    TP_ASSERT_OR_RETURN(tpid != nullptr, nullptr, "tpid");
    int32_t mtype;
    if (mode == TP_FIND_EXACT) {
        mtype = TP_MATCH_TPID;
    } else if (mode == TP_FIND_PREFIX) {
        mtype = TP_MATCH_TPPREFIX;
    } else {
        TP_ASSERT_FAILED("0 && \"Unknown mtype for find_tpid\"");
        return nullptr;
    }
    if (tp_listblk * found; indexed_tpid_find(handle, tpid, mode, &found)) {
        TP_DBG(4, "tpid_find return ptr=%p (index)\n", static_cast<void *>(found));
        return found;
    }
    Best<tp_listblk> best;
    for (tp_tpdir *dir = tp_root.tpr_tpdirs; dir != nullptr && best.full == nullptr;
         dir = dir->tpd_next) {
        if (dir->tpd_handle != handle || dir->tpd_tplist == nullptr) continue;
        for (int32_t i = 0; i < dir->tpd_count; ++i) {
            tp_listblk *lb = &dir->tpd_tplist[i];
            if (lb->tpl_id != nullptr && best.offer(lb, tp_match(mtype, tpid, lb->tpl_id))) break;
        }
    }
    tp_listblk *found = best.result();
    TP_DBG(4, "tpid_find return ptr=%p, match cnt=%d\n", static_cast<void *>(found), best.partials);
    return found;
}

RUVED_API tp_actblk *tp_action_find(uint32_t handle, const char *actid, int32_t mode) {
    TP_ASSERT_OR_RETURN(actid != nullptr, nullptr, "actid");
    int32_t mtype;
    if (mode == TP_FIND_EXACT) {
        mtype = TP_MATCH_EXACT;
    } else if (mode == TP_FIND_PREFIX) {
        mtype = TP_MATCH_ACTPREFIX;
    } else {
        TP_ASSERT_FAILED("!\"invalid match request type\"");
        return nullptr;
    }
    Best<tp_actblk> best;
    for (tp_tpdir *dir = tp_root.tpr_actdirs; dir != nullptr && best.full == nullptr;
         dir = dir->tpd_next) {
        if (dir->tpd_dirtype != TP_DIR_ACTION || dir->tpd_actlist == nullptr) continue;
        if (dir->tpd_handle != handle && dir->tpd_handle != TP_HNDL_ALL) continue;
        for (int32_t i = 0; i < dir->tpd_count; ++i) {
            tp_actblk *ab = &dir->tpd_actlist[i];
            if (ab->tpa_name != nullptr && best.offer(ab, tp_match(mtype, actid, ab->tpa_name)))
                break;
        }
    }
    tp_actblk *found = best.result();
    TP_DBG(5, "actionID find ptr=%p tpid=%s cnt=%d\n", static_cast<void *>(found), actid,
           best.partials);
    return found;
}

RUVED_API tp_actparms *tp_actparms_listget(uint32_t handle, tp_actparms **head, const char *id,
                                           int32_t mode) {
    TP_ASSERT_OR_RETURN(head != nullptr, nullptr, "head");
    TP_ASSERT_OR_RETURN(id != nullptr, nullptr, "tpid");
    if (mode != TP_LIST_EXACT && mode != TP_LIST_PREFIX) return nullptr;
    return take_request(handle, head, id, mode);
}

}  // extern "C"
