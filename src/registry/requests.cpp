// Releasing activation requests: one request with its argument block, every
// request of a handle on one list, or on both lists. Releasing an active
// request leaves its index block in place, unarmed. The lists are changed by
// whoever holds tpr_lock (the trigger path, index creation, commands); these
// functions take no lock themselves, and change the two root lists through
// the request index (request_index.h), so that taking one request off costs
// the same however long its list.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"
#include "registry/request_index.h"

using namespace ruved::detail;

namespace ruved::detail {

bool unlink_request(tp_actparms **head, tp_actparms *pblk) { return requests_unlink(head, pblk); }

}  // namespace ruved::detail

namespace {

// The request list operations run with tpr_lock held, as the registry's
// header says of their callers; the analysis cannot see that through the C
// entry points.
void forget(const tp_actparms *pblk) NO_THREAD_SAFETY_ANALYSIS { requests_forget(pblk); }
tp_actparms *unlink_at(tp_actparms **head, tp_actparms **link) NO_THREAD_SAFETY_ANALYSIS {
    return requests_unlink_at(head, link);
}

}  // namespace

extern "C" {

RUVED_API void tp_actparms_free(tp_actparms *pblk) {
    if (!TP_ASSERT(pblk)) return;
    forget(pblk);
    if (tp_iblk *idx = pblk->ap_index) {
        // Only a block that points back is unarmed; another request stays.
        if (TP_ASSERT(idx->tpi_parms == pblk))
            store_relaxed(idx->tpi_parms, static_cast<tp_actparms *>(nullptr));
        pblk->ap_index = nullptr;
    }
    if (pblk->ap_argv != nullptr) {
        (void)TP_ASSERT(pblk->ap_argc);
        tp_mfree(pblk->ap_argv, pblk->ap_argvsize, TP_MKIND_ARGV);
    }
    tp_mfree(pblk, sizeof(tp_actparms), TP_MKIND_PARMS);
}

RUVED_API int32_t tp_actparms_listfree(uint32_t handle, tp_actparms **head) {
    TP_ASSERT_OR_RETURN(head, 0);
    int32_t n = 0;
    for (tp_actparms **link = head; *link != nullptr;) {
        tp_actparms *pblk = *link;
        if (handle != TP_HNDL_ALL && pblk->ap_handle != handle) {
            TP_DBG(4, "skipping %p handle %x\n", static_cast<void *>(pblk), pblk->ap_handle);
            link = &pblk->ap_next;
            continue;
        }
        TP_DBG(4, "freeing %p handle %x\n", static_cast<void *>(pblk), pblk->ap_handle);
        tp_actparms_free(unlink_at(head, link));
        ++n;
    }
    return n;
}

RUVED_API int32_t tp_actparms_freelists(uint32_t handle) {
    TP_DBG(4, "hndl=%xh\n", handle);
    return tp_actparms_listfree(handle, &tp_root.tpr_wait) +
           tp_actparms_listfree(handle, &tp_root.tpr_active);
}

}  // extern "C"
