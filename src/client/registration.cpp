// Library lifecycle and registration: tp_init and tp_exit, filing a
// registrant's test point list, action table and target under its target
// handle together with the library's built-in, chance and fabric-state
// actions, arming a new target's start-up requests, and undoing that. All filing runs under
// tpr_lock, the device call of a new target among it; the debug level, the trace attachment and the
// handle are settled before the lock is taken, and the RAS channel registration of a new target is
// made after it is released, once the target is completely filed, so that a stalled message service
// never holds up a testpoint.
//
// Deregistration leaves nothing that points into the registrant's memory:
// the action directory goes and requests bound to its actions are released;
// the automatic directories stay filed (index blocks and requests point into
// them and lock-free readers may be on them) and their entries that named
// the registrant's texts get copies of their own.
#include "client/chance.h"
#include "client/client.h"
#include "client/startup_arm.h"
#include "platform/atomics.h"
#include "platform/dbg_file.h"
#include "platform/debug.h"
#include "registry/registry.h"

#include <ruved/rasc.h>
#include <ruved/tp_client.h>
#include <tvo/fssd.h>
#include <tvo/switch.h>
#include <tvo/trace.h>

#include <cstdio>
#include <cstring>

using namespace ruved::detail;

namespace {

// Attaches the library's trace buffer (module 175) once a process has one.
void attach_trace() {
    if (trace_hndl() != -1) return;
    int32_t h = trace_attach(kTraceModuleTP, 0, 0x2000);
    if (h == -1) {
        static const uint32_t cfg[5] = {1, 64, 0, 0, 0};
        trace_module_init(&h, kTraceModuleTP, 0x2000, "TP", cfg);
    }
    if (h >= 0) store_relaxed(tp_trace_hndl, h);
}

// The target id "%s%s:%s" of class, unit and instance, which need not be
// terminated within their fields.
void build_target_id(tp_tgtrec *rec) {
    std::snprintf(rec->tgr_id, sizeof rec->tgr_id, "%.*s%.*s:%.*s",
                  static_cast<int>(sizeof rec->class_), rec->class_,
                  static_cast<int>(sizeof rec->unit), rec->unit,
                  static_cast<int>(sizeof rec->instance), rec->instance);
}

int32_t count_acts(const tp_actblk *acts) {
    int32_t n = 0;
    while (acts[n].tpa_name != nullptr) ++n;
    return n;
}

// The link on tpr_actdirs to handle's directory of exactly this table.
tp_tpdir **find_actdir(uint32_t handle, const tp_actblk *acts) REQUIRES(registry_mutex) {
    for (tp_tpdir **link = &tp_root.tpr_actdirs; *link != nullptr; link = &(*link)->tpd_next) {
        const tp_tpdir *dir = *link;
        if (dir->tpd_dirtype == TP_DIR_ACTION && dir->tpd_handle == handle &&
            dir->tpd_actlist == acts)
            return link;
    }
    return nullptr;
}

// The switch slot of tp_hndl for this process; a value out of range from
// the platform is reported and mapped to slot 0.
int my_switch_slot() {
    const int sw = getMySwitch();
    return TP_ASSERT(sw >= 0 && sw < TP_SWITCH_SLOTS) ? sw : 0;
}

// The list step of deregistration: the automatic directories stay, and
// their entries filed from this list stop naming its texts. 0 when some of
// the registrant's ids are filed under h (or the list is empty),
// TP_ERR_NOTFOUND when none is, TP_ERR_NOMEM when a copy failed.
int32_t dereg_list(uint32_t h, const tp_tgtrec *rec, const tp_listblk *list)
    REQUIRES(registry_mutex) {
    int32_t entries = 0, filed = 0;
    for (; list[entries].tpl_id != nullptr; ++entries)
        if (tp_tpid_find(h, list[entries].tpl_id, TP_FIND_EXACT) != nullptr) ++filed;
    TP_DBG(4, "dreg hndl=%p %s TP count %d filed %d\n", as_ptr(h), rec->tgr_id, entries, filed);
    if (detach_list_texts(h, list) == TP_ERR_NOMEM) return TP_ERR_NOMEM;
    if (entries == 0 || filed > 0) return 0;
    TP_DBG(4, "dreg %p %s TP dir not found\n", as_ptr(h), rec->tgr_id);
    return TP_ERR_NOTFOUND;
}

int32_t dereg_acts(uint32_t h, const tp_tgtrec *rec, const tp_actblk *acts)
    REQUIRES(registry_mutex) {
    const int32_t count = count_acts(acts);
    TP_DBG(4, "dreg hndl=%p %s act\n", as_ptr(h), rec->tgr_id);
    TP_DBG(4, "act count %d\n", count);
    tp_tpdir **link = find_actdir(h, acts);
    if (link == nullptr) {
        TP_DBG(4, "dreg %p %s act dir not found\n", as_ptr(h), rec->tgr_id);
        return TP_ERR_NOTFOUND;
    }
    tp_tpdir *dir = *link;
    (void)TP_ASSERT(count == dir->tpd_count, "count == dir->tpd_count");
    *link = dir->tpd_next;
    dir->tpd_next = nullptr;
    tp_free_direntry(dir);
    const int32_t released = forget_actions(h, acts, count);
    TP_DBG(4, "dreg %p %s act released %d req\n", as_ptr(h), rec->tgr_id, released);
    return 0;
}

// Whether the registry holds anything: a directory, a request, an index
// block or an allocated block. Read with tpr_lock held by the caller (taken
// with trylock, which the analysis does not follow).
bool registry_holds_records() NO_THREAD_SAFETY_ANALYSIS {
    if (tp_root.tpr_tpdirs != nullptr || tp_root.tpr_actdirs != nullptr ||
        tp_root.tpr_tgtdirs != nullptr || tp_root.tpr_active != nullptr ||
        tp_root.tpr_wait != nullptr || load_relaxed(tp_root.tpr_nblocks) != 0)
        return true;
    for (tp_iblk *&head : tp_root.tpr_index)
        if (load_relaxed(head) != nullptr) return true;
    return false;
}

}  // namespace

extern "C" {

// Starting over a registry that still holds records would free nothing and
// clear what readers may hold, and clearing a held lock breaks its holder:
// both are refused and reported, and the registry is left as it is.
RUVED_API int32_t tp_init(void) EXCLUDES(registry_mutex) {
    if (pthread_mutex_trylock(&tp_root.tpr_lock) != 0) {
        TP_ASSERT_FAILED("tpr_lock free");
        return TP_ERR_ARGS;
    }
    const bool used = registry_holds_records();
    pthread_mutex_unlock(&tp_root.tpr_lock);
    TP_ASSERT_OR_RETURN(!used, TP_ERR_ARGS, "registry empty");
    pthread_mutex_destroy(&tp_root.tpr_lock);
    std::memset(static_cast<void *>(&tp_root), 0, sizeof tp_root);
    // Error-checking, so that a function that takes the lock unless its
    // caller holds it can tell (RegistryLock).
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&tp_root.tpr_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    return 0;
}

RUVED_API void tp_exit(void) { TP_DBG(1, "tp_exit"); }

RUVED_API int32_t tp_reg_list(uint32_t handle, tp_listblk *list) REQUIRES(registry_mutex) {
    TP_ASSERT_OR_RETURN(list, TP_ERR_ARGS);
    for (tp_listblk *lb = list; lb->tpl_id != nullptr; ++lb) {
        TP_DBG(4, "%p TP=%s desc=%s\n", static_cast<void *>(lb), lb->tpl_id, or_null(lb->tpl_desc));
        if (const tp_listblk *dup = tp_tpid_find(handle, lb->tpl_id, TP_FIND_EXACT)) {
            TP_DBG(1, "%p skip dup %s %s\n", static_cast<const void *>(dup), dup->tpl_id,
                   or_null(dup->tpl_desc));
            continue;
        }
        if (tp_auto_direntry(handle, lb->tpl_id, lb->tpl_actid, lb->tpl_desc) == nullptr) {
            TP_DBG(7, "TP_ERR_NOMEM");
            return TP_ERR_NOMEM;
        }
        TP_DBG(4, "%p add TP %s %s\n", static_cast<void *>(lb), lb->tpl_id, or_null(lb->tpl_actid));
    }
    return 0;
}

RUVED_API int32_t tp_reg_act(uint32_t handle, tp_actblk *acts) REQUIRES(registry_mutex) {
    TP_ASSERT_OR_RETURN(acts, TP_ERR_ARGS);
    const int32_t count = count_acts(acts);
    if (tp_tpdir **link = find_actdir(handle, acts)) {
        (void)TP_ASSERT(count == (*link)->tpd_count, "count == dir->tpd_count");
        TP_DBG(1, "%p skip dup action %p sz=%d\n", static_cast<void *>(*link),
               static_cast<void *>(acts), count);
        return 0;
    }
    tp_tpdir *dir = tp_new_direntry(handle);
    if (dir == nullptr) return TP_ERR_NOMEM;
    dir->tpd_actlist = acts;
    dir->tpd_count = dir->tpd_max = count;
    dir->tpd_dirtype = TP_DIR_ACTION;
    dir->tpd_next = tp_root.tpr_actdirs;
    tp_root.tpr_actdirs = dir;
    return 0;
}

RUVED_API int32_t tp_register(tp_regdesc *desc) EXCLUDES(registry_mutex) {
    TP_ASSERT_OR_RETURN(desc, TP_ERR_ARGS);
    uint32_t h = desc->trd_handle;
    read_dbg_file();
    attach_trace();

    tp_tgtrec scratch = {};
    tp_tgtrec *rec = desc->trd_tgtrec != nullptr ? desc->trd_tgtrec : &scratch;
    if (h == kNoHandle) {
        h = tp_get_tp_handle(rec->tgr_id);
        if (h == kNoHandle) {
            TP_DBG(7, "tp_register, invalid none fss tp handle\n");
            return -1;
        }
        desc->trd_handle = h;
        rec->tgr_handle = h;
        TP_DBG_PLAIN(10, "tp_register, got none fss tp handle=%xh\n", h);
    } else if ((h & TP_HNDL_NONFSS) == 0) {
        (void)fssd_get_said(h, &rec->tgr_handle, rec);
    }
    const uint32_t th = rec->tgr_handle;

    const int sw = my_switch_slot();
    TP_DBG(1, "tp_reg orig=%xh new=%p\n", h, as_ptr(th));
    build_target_id(rec);
    TP_DBG(5, "tp_reg %p tgt=%s\n", static_cast<void *>(rec), rec->tgr_id);

    int32_t rc = 0;
    bool added = false;
    {
        RegistryLock lock;
        // The pair is set together: the first registration of the switch
        // names both.
        if (load_relaxed(tp_hndl[sw]) == 0) {
            store_relaxed(tp_target_hndl[sw], th);
            store_relaxed(tp_hndl[sw], h);
        }
        if (desc->trd_tplist != nullptr && (rc = tp_reg_list(th, desc->trd_tplist)) != 0) {
            TP_DBG(7, "Fail to reg list fssh=%p\n", as_ptr(th));
        } else if (desc->trd_actlist != nullptr && (rc = tp_reg_act(th, desc->trd_actlist)) != 0) {
            TP_DBG(7, "Fail to reg list fssh=%p\n", as_ptr(th));
        } else {
            // An existing target, under this handle or another, does not stop
            // the registration (and is not registered with the channel again).
            added = tp_target_add(th, rec, nullptr, 0) == 0;
            if (tp_reg_act(th, const_cast<tp_actblk *>(&tp_builtin_actions[1])) != 0 ||
                tp_reg_act(th, const_cast<tp_actblk *>(chance_actions)) != 0)
                TP_DBG(7, "Fail to reg tp action fssh=%xh\n", h);
            if ((rc = tp_reg_act(th, const_cast<tp_actblk *>(fss_actions))) != 0)
                TP_DBG(7, "Fail to reg tp action fssh=%xh\n", h);
        }
    }
    // A new target's start-up requests are armed before it is reachable, so
    // they do not wait for the bus; the channel waits on the message
    // service, never under tpr_lock.
    if (added) {
        arm_new_target(th, rec->tgr_id);
        rastp_register(rec->tgr_handle, rec);
    }
    TP_DBG(4, "fss_hndl=%xh tgt=%s rc=%d\n", h, rec->tgr_id, rc);
    return rc;
}

RUVED_API int32_t tp_deregister(tp_regdesc *desc) EXCLUDES(registry_mutex) {
    if (desc == nullptr) return 0;
    tp_tgtrec scratch = {};
    tp_tgtrec *rec = desc->trd_tgtrec != nullptr ? desc->trd_tgtrec : &scratch;
    if ((desc->trd_handle & TP_HNDL_NONFSS) == 0)
        (void)fssd_get_said(desc->trd_handle, &rec->tgr_handle, rec);
    build_target_id(rec);
    TP_DBG(4, "tgt %p %p %s\n", static_cast<void *>(desc), static_cast<void *>(rec), rec->tgr_id);
    const uint32_t h = rec->tgr_handle;

    RegistryLock lock;
    int32_t status = 0;
    if (desc->trd_tplist != nullptr) status = dereg_list(h, rec, desc->trd_tplist);
    if (desc->trd_actlist != nullptr) {
        const int32_t rc = dereg_acts(h, rec, desc->trd_actlist);
        if (status == 0) status = rc;
    }
    TP_DBG(4, "dreg hndl=%p %s tgt\n", as_ptr(h), rec->tgr_id);
    const int32_t rc = tp_target_delete(rec);
    if (rc != 0 && status == 0) {
        TP_DBG(4, "dreg %p %s act tgt not found\n", as_ptr(h), rec->tgr_id);
        status = rc;
    }
    return status;
}

}  // extern "C"
