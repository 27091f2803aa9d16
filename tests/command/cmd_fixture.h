// Fixture of the command interpreter tests and the fuzz target: a small
// registry built through the registry's own operations (targets, test point
// lists, action tables, first hits), a command-block builder, a consistency
// check of the request lists against the index and the accounting counters,
// and a teardown that releases everything.
#pragma once

#include <ruved/tp_cmd.h>
#include <ruved/tp_registry.h>
#include <tvo/host_control.h>

#include "registry/registry.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The assertion log of the host stand-ins may not be linked in yet: weak
// references let every other check run meanwhile.
#pragma weak tvo_host_assert_count
#pragma weak tvo_host_assert_get
#pragma weak tvo_host_assert_clear

namespace cmdtest {

inline bool have_assert_log() { return &tvo_host_assert_count != nullptr; }

inline std::vector<std::string> asserts() {
    std::vector<std::string> out;
    if (!have_assert_log()) return out;
    for (int i = 0, n = tvo_host_assert_count(); i < n; ++i) {
        tvo_assert_report r{};
        if (tvo_host_assert_get(i, &r) == 0) out.emplace_back(r.expr);
    }
    return out;
}

inline void clear_asserts() {
    if (have_assert_log()) tvo_host_assert_clear();
}

inline void noop_action(uint32_t, const char *, const char *, void *, int32_t, char **) {}

inline void file_target(uint32_t handle, const char *id) {
    tp_tgtrec rec{};
    std::snprintf(rec.tgr_id, sizeof rec.tgr_id, "%s", id);
    rec.tgr_handle = handle;
    ruved::detail::RegistryLock lock;
    tp_target_add(handle, &rec, nullptr, 0);
}

inline void file_points(uint32_t handle, const tp_listblk *list) {
    ruved::detail::RegistryLock lock;
    for (; list->tpl_id != nullptr; ++list)
        tp_auto_direntry(handle, list->tpl_id, list->tpl_actid, list->tpl_desc);
}

inline tp_tpdir *file_actions(uint32_t handle, tp_actblk *table) {
    ruved::detail::RegistryLock lock;
    tp_tpdir *d = tp_new_direntry(handle);
    d->tpd_dirtype = TP_DIR_ACTION;
    d->tpd_actlist = table;
    while (table[d->tpd_count].tpa_name != nullptr) ++d->tpd_count;
    d->tpd_max = d->tpd_count;
    d->tpd_next = tp_root.tpr_actdirs;
    tp_root.tpr_actdirs = d;
    return d;
}

// The first hit of a call site: makes its index block (and arms a waiting
// request that matches it).
inline tp_iblk *first_hit(uint32_t handle, const char *tpid, const char *actid) {
    return tp_index_new(handle, tpid, actid, nullptr);
}

// A command block with the given fields; texts are cut to their fields.
struct Cmd {
    tp_cmdblk b{};
    explicit Cmd(int32_t code, uint32_t hndl = 0) {
        b.tpc_cmd = code;
        b.tpc_hndl = hndl;
    }
    Cmd &scmd(int32_t s) { b.tpc_scmd = s; return *this; }
    Cmd &tid(const char *t) { ruved::detail::copy_id(b.tpc_tid, t); return *this; }
    Cmd &tpid(const char *t) { ruved::detail::copy_id(b.tpc_tpid, t); return *this; }
    Cmd &actid(const char *t) { ruved::detail::copy_id(b.tpc_actid, t); return *this; }
    Cmd &dcr(int32_t d, int32_t c, int32_t r) {
        b.tpc_delay = d;
        b.tpc_count = c;
        b.tpc_repeat = r;
        return *this;
    }
    Cmd &args(const char *text, int32_t argc) {
        ruved::detail::copy_id(b.tpc_argvbuf, text);
        b.tpc_argc = argc;
        return *this;
    }
};

inline int list_len(const tp_actparms *p) {
    int n = 0;
    for (; p != nullptr; p = p->ap_next) ++n;
    return n;
}

// Walks every structure and returns a description of the first broken rule,
// or "" when the lists, the index links and the counters agree: every
// request is on one list, a waiting one has no index block, an active one
// with a block is pointed back at, every armed block's request is on the
// active list, and the counters equal the blocks alive.
inline std::string registry_problem() {
    int32_t blocks = 0, bytes = 0;
    auto add = [&](size_t size) {
        ++blocks;
        bytes += static_cast<int32_t>(size);
    };
    for (const tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) {
        add(sizeof(tp_tpdir));
        if (d->tpd_tplist != nullptr) add((TP_AUTO_MAX + 1) * sizeof(tp_listblk));
    }
    for (const tp_tpdir *d = tp_root.tpr_actdirs; d != nullptr; d = d->tpd_next) add(sizeof(tp_tpdir));
    for (const tp_tpdir *d = tp_root.tpr_tgtdirs; d != nullptr; d = d->tpd_next) {
        add(sizeof(tp_tpdir));
        add(sizeof(tp_target));
    }
    std::vector<const tp_actparms *> active;
    for (const tp_actparms *p = tp_root.tpr_active; p != nullptr; p = p->ap_next) {
        active.push_back(p);
        if (p->ap_index != nullptr && p->ap_index->tpi_parms != p)
            return "active request not pointed back at by its index block";
    }
    for (const tp_actparms *p = tp_root.tpr_wait; p != nullptr; p = p->ap_next) {
        for (const tp_actparms *a : active)
            if (a == p) return "request on both lists";
        if (p->ap_index != nullptr) return "waiting request with an index block";
    }
    for (const tp_actparms *list : {tp_root.tpr_wait, tp_root.tpr_active})
        for (const tp_actparms *p = list; p != nullptr; p = p->ap_next) {
            add(sizeof(tp_actparms));
            if ((p->ap_argv != nullptr) != (p->ap_argc != 0)) return "argc and argv disagree";
            if (p->ap_argv != nullptr) add(p->ap_argvsize);
        }
    for (const tp_iblk *head : tp_root.tpr_index)
        for (const tp_iblk *b = head; b != nullptr; b = b->tpi_next) {
            add(sizeof(tp_iblk));
            if (b->tpi_parms == nullptr) continue;
            if (b->tpi_parms->ap_index != b) return "armed index block not pointed back at";
            bool on_active = false;
            for (const tp_actparms *a : active) on_active = on_active || a == b->tpi_parms;
            if (!on_active) return "armed index block's request is not active";
        }
    if (blocks != tp_root.tpr_nblocks) return "block counter differs from live blocks";
    if (bytes != tp_root.tpr_nbytes) return "byte counter differs from live bytes";
    return "";
}

// Releases everything the registry owns; afterwards the counters read 0.
inline void release_all() {
    tp_actparms_freelists(TP_HNDL_ALL);
    tp_index_free();
    while (tp_tpdir *d = tp_root.tpr_tpdirs) {
        tp_root.tpr_tpdirs = d->tpd_next;
        tp_free_autodir(d);
        tp_free_direntry(d);
    }
    while (tp_tpdir *d = tp_root.tpr_actdirs) {
        tp_root.tpr_actdirs = d->tpd_next;
        tp_free_direntry(d);
    }
    while (tp_tpdir *d = tp_root.tpr_tgtdirs) {
        tp_root.tpr_tgtdirs = d->tpd_next;
        tp_mfree(d->tpd_tgtlist, sizeof(tp_target), TP_MKIND_TGTID);
        tp_free_direntry(d);
    }
}

}  // namespace cmdtest
