// What the registry, command and client tests and the command fuzz target
// build their registries with: the host's assertion log, the records that
// registration and the command interpreter would otherwise file, a walk that
// counts the live blocks and checks the links between requests and index
// blocks, and a teardown that releases everything. Needs no test framework;
// the GoogleTest base is registry_test_base.h.
#pragma once

#include <ruved/tp_registry.h>
#include <tvo/host_control.h>

#include "registry/registry.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ruvedtest {

// The expressions reported to the assertion handler since the last clear.
inline std::vector<std::string> asserts() {
    std::vector<std::string> out;
    for (int i = 0, n = tvo_host_assert_count(); i < n; ++i) {
        tvo_assert_report r{};
        if (tvo_host_assert_get(i, &r) == 0) out.emplace_back(r.expr);
    }
    return out;
}

inline void clear_asserts() { tvo_host_assert_clear(); }

inline void noop_action(uint32_t, const char *, const char *, void *, int32_t, char **) {}

// The filing helpers take tpr_lock as registration does, so a test must not
// hold it when it calls them.

// Files an action table under handle as tp_reg_act does (no duplicate check).
inline tp_tpdir *file_actions(uint32_t handle, tp_actblk *table)
    EXCLUDES(ruved::detail::registry_mutex) {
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

// Files one test point entry.
inline tp_listblk *file_tp(uint32_t handle, const char *id, const char *actid = nullptr,
                           const char *desc = nullptr) EXCLUDES(ruved::detail::registry_mutex) {
    ruved::detail::RegistryLock lock;
    return tp_auto_direntry(handle, id, actid, desc);
}

// Files every entry of a null-terminated test point list.
inline void file_points(uint32_t handle, const tp_listblk *list)
    EXCLUDES(ruved::detail::registry_mutex) {
    ruved::detail::RegistryLock lock;
    for (; list->tpl_id != nullptr; ++list)
        tp_auto_direntry(handle, list->tpl_id, list->tpl_actid, list->tpl_desc);
}

// Files target id under handle without telling the RAS channel.
inline void file_target(uint32_t handle, const char *id) EXCLUDES(ruved::detail::registry_mutex) {
    tp_tgtrec rec{};
    std::snprintf(rec.tgr_id, sizeof rec.tgr_id, "%s", id);
    rec.tgr_handle = handle;
    ruved::detail::RegistryLock lock;
    tp_target_add(handle, &rec, nullptr, 0);
}

// The first hit of a call site: makes its index block (and arms a waiting
// request that matches it).
inline tp_iblk *first_hit(uint32_t handle, const char *tpid, const char *actid) {
    return tp_index_new(handle, tpid, actid, nullptr);
}

// A request as the activate command makes it, put on *head (tpr_wait unless
// told otherwise); the arguments are copied into a registry-owned block.
// Takes no lock: a test with other threads running holds tpr_lock around it.
inline tp_actparms *make_request(uint32_t handle, const char *id, const char *actid = "",
                                 std::vector<const char *> args = {},
                                 tp_actparms **head = &tp_root.tpr_wait) {
    auto *p = static_cast<tp_actparms *>(tp_malloc(sizeof(tp_actparms), TP_MKIND_PARMS));
    std::memset(p, 0, sizeof *p);
    p->ap_handle = handle;
    ruved::detail::copy_id(p->ap_id, id);
    ruved::detail::copy_id(p->ap_actid, actid);
    p->ap_delay = p->ap_rdelay = 1;
    p->ap_count = p->ap_rcount = 1;
    p->ap_argc = static_cast<int32_t>(args.size());
    p->ap_argvsize = tp_alloc_argv(p->ap_argc, const_cast<char **>(args.data()), &p->ap_argv);
    p->ap_next = *head;
    *head = p;
    return p;
}

inline int list_len(const tp_actparms *p) {
    int n = 0;
    for (; p != nullptr; p = p->ap_next) ++n;
    return n;
}

inline int index_blocks() {
    int n = 0;
    for (const tp_iblk *b : tp_root.tpr_index)
        for (; b != nullptr; b = b->tpi_next) ++n;
    return n;
}

// The registry blocks alive, counted by walking every structure rather than
// read from the accounting counters, and the first broken link rule met on
// the way ("" when none).
struct Live {
    int32_t blocks = 0, bytes = 0;
    std::string problem;
    void add(size_t size) {
        ++blocks;
        bytes += static_cast<int32_t>(size);
    }
    void fail(const char *what) {
        if (problem.empty()) problem = what;
    }
};

// The rules: every request is on one list, a waiting one has no index block,
// an active one with a block is pointed back at, every armed block's request
// is active and points back, and argc and argv agree.
inline Live count_live() {
    Live live;
    for (const tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) {
        live.add(sizeof(tp_tpdir));
        if (d->tpd_tplist != nullptr) live.add((TP_AUTO_MAX + 1) * sizeof(tp_listblk));
    }
    for (const tp_tpdir *d = tp_root.tpr_actdirs; d != nullptr; d = d->tpd_next)
        live.add(sizeof(tp_tpdir));
    for (const tp_tpdir *d = tp_root.tpr_tgtdirs; d != nullptr; d = d->tpd_next) {
        live.add(sizeof(tp_tpdir));
        live.add(sizeof(tp_target));
    }
    ruved::detail::count_list_texts(&live.blocks, &live.bytes);
    std::vector<const tp_actparms *> active;
    for (const tp_actparms *p = tp_root.tpr_active; p != nullptr; p = p->ap_next) {
        active.push_back(p);
        if (p->ap_index != nullptr && p->ap_index->tpi_parms != p)
            live.fail("active request not pointed back at by its index block");
    }
    auto is_active = [&](const tp_actparms *p) {
        for (const tp_actparms *a : active)
            if (a == p) return true;
        return false;
    };
    for (const tp_actparms *p = tp_root.tpr_wait; p != nullptr; p = p->ap_next) {
        if (is_active(p)) live.fail("request on both lists");
        if (p->ap_index != nullptr) live.fail("waiting request with an index block");
    }
    for (const tp_actparms *list : {tp_root.tpr_wait, tp_root.tpr_active})
        for (const tp_actparms *p = list; p != nullptr; p = p->ap_next) {
            live.add(sizeof(tp_actparms));
            if ((p->ap_argv != nullptr) != (p->ap_argc != 0)) live.fail("argc and argv disagree");
            if (p->ap_argv != nullptr) live.add(p->ap_argvsize);
        }
    for (const tp_iblk *head : tp_root.tpr_index)
        for (const tp_iblk *b = head; b != nullptr; b = b->tpi_next) {
            live.add(sizeof(tp_iblk));
            if (b->tpi_parms == nullptr) continue;
            if (b->tpi_parms->ap_index != b) live.fail("armed index block not pointed back at");
            if (!is_active(b->tpi_parms)) live.fail("armed index block's request is not active");
        }
    return live;
}

// The first broken rule of count_live, or a counter that differs from the
// live blocks; "" when the lists, the index links and the counters agree.
inline std::string registry_problem() {
    const Live live = count_live();
    if (!live.problem.empty()) return live.problem;
    if (live.blocks != tp_root.tpr_nblocks) return "block counter differs from live blocks";
    if (live.bytes != tp_root.tpr_nbytes) return "byte counter differs from live bytes";
    return "";
}

// Releases everything the registry owns, the way a process would tear down
// once no other thread uses it; afterwards the counters read 0.
inline void release_all() EXCLUDES(ruved::detail::registry_mutex) {
    tp_actparms_freelists(TP_HNDL_ALL);
    tp_index_free();
    ruved::detail::RegistryLock lock;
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

}  // namespace ruvedtest
