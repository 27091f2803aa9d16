// Shared fixture of the registry tests: every test starts from an empty
// registry and ends by releasing everything it filed, after which the
// accounting counters must be back at zero. Helpers build the records that
// registration and the command interpreter would otherwise make.
#pragma once

#include <ruved/tp_registry.h>
#include <tvo/host_control.h>

#include "registry/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The host platform's assertion controls may not be in its library yet;
// weak references let the other checks run meanwhile.
#pragma weak tvo_host_assert_count
#pragma weak tvo_host_assert_get
#pragma weak tvo_host_assert_clear

namespace regtest {

inline bool have_assert_log() { return &tvo_host_assert_count != nullptr; }

// The host stand-in's assertion log, read through its controls.
inline std::vector<std::string> asserts() {
    std::vector<std::string> out;
    if (!have_assert_log()) {
        ADD_FAILURE() << "the host platform's assertion log is not available";
        return out;
    }
    const int n = tvo_host_assert_count();
    for (int i = 0; i < n; ++i) {
        tvo_assert_report r{};
        if (tvo_host_assert_get(i, &r) == 0) out.emplace_back(r.expr);
    }
    return out;
}

inline void clear_asserts() {
    if (have_assert_log()) tvo_host_assert_clear();
}

inline bool asserted(const char *expr) {
    for (const std::string &e : asserts())
        if (e == expr) return true;
    return false;
}

// Files an action table under handle the way registration does.
inline tp_tpdir *file_actions(uint32_t handle, tp_actblk *table) {
    tp_tpdir *d = tp_new_direntry(handle);
    d->tpd_dirtype = TP_DIR_ACTION;
    d->tpd_actlist = table;
    while (table[d->tpd_count].tpa_name != nullptr) ++d->tpd_count;
    d->tpd_max = d->tpd_count;
    d->tpd_next = tp_root.tpr_actdirs;
    tp_root.tpr_actdirs = d;
    return d;
}

// Files one test point entry under tpr_lock, as tp_reg_list does.
inline tp_listblk *file_tp(uint32_t handle, const char *id, const char *actid = nullptr,
                           const char *desc = nullptr) {
    ruved::detail::RegistryLock lock;
    return tp_auto_direntry(handle, id, actid, desc);
}

// A request as the activate command makes it, put on *head (tpr_wait unless
// told otherwise); the arguments are copied into a registry-owned block.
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
    for (tp_iblk *b : tp_root.tpr_index)
        for (; b != nullptr; b = b->tpi_next) ++n;
    return n;
}

// Releases everything the registry owns, the way a process would tear down.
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

// A table shaped like the library's built-in actions, with dummy functions.
inline void dummy_action(uint32_t, const char *, const char *, void *, int32_t, char **) {}
inline tp_actblk builtin_like[] = {
    {"TP:sleepms", dummy_action}, {"TP:verify", dummy_action}, {"TP:assert", dummy_action},
    {"TP:tptrace", dummy_action}, {"TP:raslog", dummy_action}, {nullptr, nullptr},
};

class RegistryTest : public ::testing::Test {
protected:
    static constexpr uint32_t kH1 = TP_HNDL_NONFSS | 0x101;
    static constexpr uint32_t kH2 = TP_HNDL_NONFSS | 0x102;

    void SetUp() override {
        ASSERT_EQ(tp_root.tpr_nblocks, 0);
        ASSERT_EQ(tp_root.tpr_nbytes, 0);
        clear_asserts();
    }
    void TearDown() override {
        ruved::detail::set_alloc_fail_after(-1);
        release_all();
        EXPECT_EQ(tp_root.tpr_nblocks, 0) << "registry blocks leaked";
        EXPECT_EQ(tp_root.tpr_nbytes, 0) << "registry bytes leaked";
        tp_root.tpr_nblocks = tp_root.tpr_nbytes = 0;  // keep later tests meaningful
    }
};

}  // namespace regtest
