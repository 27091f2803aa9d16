// Fixture of the client API tests: a fresh registry and fresh host stand-ins
// for every test, helpers that arm a request the way the activate command
// leaves it, and readers for what the stand-ins received (trace records,
// assertion reports, event-log entries, device requests).
#pragma once

#include "../registry/fixture.h"
#include "../registry/live_blocks.h"
#include "traced_text.h"

#include "be_words.h"

#include "client/chance.h"
#include "client/client.h"
#include "registry/hit_counts.h"
#include "platform/atomics.h"
#include "platform/debug.h"

#include <ruved/tp_client.h>
#include <tvo/fssd.h>
#include <tvo/host_control.h>
#include <tvo/tpdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace clienttest {

using regtest::release_all;

using tools::get_be32;

// What the fabric-state stand-in answers for handle: the said and the
// target id its identity builds ("%s%s:%s" of class, unit and instance).
struct FssAnswer {
    uint32_t said = 0;
    std::string tgr_id;
};
inline FssAnswer fss_answer(uint32_t handle) {
    FssAnswer a;
    tp_tgtrec ident{};
    EXPECT_EQ(fssd_get_said(handle, &a.said, &ident), 0);
    a.tgr_id = std::string(ident.class_, strnlen(ident.class_, sizeof ident.class_)) +
               std::string(ident.unit, strnlen(ident.unit, sizeof ident.unit)) + ":" +
               std::string(ident.instance, strnlen(ident.instance, sizeof ident.instance));
    return a;
}

// Device request i as sent.
inline std::vector<uint8_t> dev_request(int i) {
    std::vector<uint8_t> rec(TP_DEVREQ_SIZE);
    EXPECT_EQ(tvo_host_dev_get(i, rec.data()), 0);
    return rec;
}

inline std::vector<tvo_assert_report> assert_reports() {
    std::vector<tvo_assert_report> out(static_cast<size_t>(tvo_host_assert_count()));
    for (size_t i = 0; i < out.size(); ++i) tvo_host_assert_get(static_cast<int>(i), &out[i]);
    return out;
}

inline std::vector<tvo_rasevt_entry> events() {
    std::vector<tvo_rasevt_entry> out(static_cast<size_t>(tvo_host_rasevt_count()));
    for (size_t i = 0; i < out.size(); ++i) tvo_host_rasevt_get(static_cast<int>(i), &out[i]);
    return out;
}

// Writes the debug-level file the library reads (its path is the test's own).
inline void write_dbg_file(const char *content) {
    const char *path = std::getenv("RUVED_TP_DBG_FILE");
    ASSERT_NE(path, nullptr);
    std::FILE *fp = std::fopen(path, "w");
    ASSERT_NE(fp, nullptr);
    std::fputs(content, fp);
    std::fclose(fp);
}

inline void remove_dbg_file() {
    if (const char *path = std::getenv("RUVED_TP_DBG_FILE")) std::remove(path);
}

// An action that counts its calls and keeps what it was called with.
struct Seen {
    int calls = 0;
    uint32_t handle = 0;
    const char *tpid = nullptr;
    const char *actid = nullptr;
    void *actarg = nullptr;
    std::vector<std::string> args;
};
inline Seen seen;
inline void record_action(uint32_t h, const char *tpid, const char *actid, void *actarg,
                          int32_t argc, char **argv) {
    ++seen.calls;
    seen.handle = h;
    seen.tpid = tpid;
    seen.actid = actid;
    seen.actarg = actarg;
    seen.args.assign(argv, argv + argc);
}
inline tp_actblk record_table[] = {{"T:record", record_action}, {nullptr, nullptr}};

// Arms a waiting request for id of handle with the given schedule; the
// first hit of the call site attaches it. An empty actid leaves the action
// to be resolved at the firing.
inline tp_actparms *arm(uint32_t handle, const char *id, const char *actid, int32_t d, int32_t c,
                        int32_t r, std::vector<const char *> args = {}) {
    ruved::detail::RegistryLock lock;
    tp_actparms *p = regtest::make_request(handle, id, actid, std::move(args));
    p->ap_delay = p->ap_rdelay = d;
    p->ap_count = p->ap_rcount = c;
    p->ap_repeat = p->ap_rrepeat = r;
    if (*actid != '\0') p->ap_action = tp_action_find(handle, actid, TP_FIND_PREFIX);
    return p;
}

// Hits as the report counts them: every thread's counters summed.
inline int32_t hits(const char *id, uint32_t h) EXCLUDES(ruved::detail::registry_mutex) {
    const tp_iblk *b = tp_index_lookup(h, id);
    ruved::detail::RegistryLock lock;
    return ruved::detail::block_hits(b);
}
inline int32_t trigs(const char *id, uint32_t h) { return tp_index_lookup(h, id)->tpi_trigs; }

class ClientTest : public regtest::RegistryTest {
protected:
    // A handle of the kind the device issues, with a target of its own.
    static constexpr uint32_t kH = TP_HNDL_NONFSS | 0x101;

    void SetUp() override {
        tvo_host_reset_all();
        remove_dbg_file();
        tp_init();
        regtest::RegistryTest::SetUp();
        ruved::detail::set_dbg_level(6);
        ruved::detail::store_relaxed(tp_trace_hndl, -1);
        for (int i = 0; i < TP_SWITCH_SLOTS; ++i) tp_hndl[i] = tp_target_hndl[i] = 0;
        // TP:raslog without an argument selects the default event again.
        ruved::detail::tp_builtin_actions[5].tpa_func(0, nullptr, nullptr, nullptr, 0, nullptr);
        seen = Seen{};
    }

    // Registers kH with a target and the recording action table, as a
    // daemon would; the library's actions come with it.
    tp_regdesc register_h(tp_listblk *list = nullptr, tp_actblk *acts = record_table) {
        rec_ = tp_tgtrec{};
        std::snprintf(rec_.class_, sizeof rec_.class_, "cls");
        std::snprintf(rec_.unit, sizeof rec_.unit, "u");
        std::snprintf(rec_.instance, sizeof rec_.instance, "1");
        rec_.tgr_handle = kH;
        tp_regdesc desc{kH, list, acts, &rec_};
        EXPECT_EQ(tp_register(&desc), 0);
        return desc;
    }

    tp_tgtrec rec_{};
};

}  // namespace clienttest
