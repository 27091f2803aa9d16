// The registry's lookup aids (the entry index, the request index, the map
// of each entry's first index block) answer what the walks over the lists
// answer. Random sequences of filing, first hits, activations, firings,
// disables and request removals, with allocation failures mixed in, run
// through the library's own functions; after every step each search is
// asked through the library and through a reference walk written here
// after the lists' rules, for every id pattern, handle and mode.
// Deterministic except for its seed, which is printed (RUVED_TEST_SEED
// replays one).
#include "live_blocks.h"
#include "seeded_random.h"

#include "registry/request_index.h"

#include <ruved/tp_client.h>
#include <ruved/tp_cmd.h>

#include <random>

namespace regtest {
namespace {

using ruved::detail::RegistryLock;
using ruved::detail::set_alloc_fail_after;

// Call sites (keyed by address: two texts "a" at two addresses) and ids to
// file, and patterns that abbreviate, extend or miss them.
char sites[10][8] = {"a", "a:b", "a:c", "b", "bc", "c:x", "long", "a", "c", "lo:ng"};
const char *const patterns[] = {"a",     "a:b", "a:c",  "b", "bc", "c",  "c:x",
                                "c:x:y", "lo",  "long", "",  "zz", "a:", "l"};
const char *const actids[] = {"", "TP:verify", "TP:sl", "nope"};

// ---- Reference walks, after the lists' own rules --------------------------

tp_listblk *walk_tpid_find(uint32_t h, const char *id, int32_t mode) {
    const int32_t type = mode == TP_FIND_EXACT ? TP_MATCH_TPID : TP_MATCH_TPPREFIX;
    tp_listblk *partial = nullptr;
    int partials = 0;
    for (tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) {
        if (d->tpd_handle != h || d->tpd_tplist == nullptr) continue;
        for (int32_t i = 0; i < d->tpd_count; ++i) {
            tp_listblk *lb = &d->tpd_tplist[i];
            if (lb->tpl_id == nullptr) continue;
            const int32_t m = tp_match(type, id, lb->tpl_id);
            if (m == 2) return lb;
            if (m == 1) {
                partial = lb;
                ++partials;
            }
        }
    }
    return partials == 1 ? partial : nullptr;
}

tp_actparms *walk_request(uint32_t h, tp_actparms *head, const char *id, int32_t mode) {
    for (tp_actparms *p = head; p != nullptr; p = p->ap_next)
        if (p->ap_handle == h &&
            (mode == TP_LIST_EXACT ? tp_match(TP_MATCH_REQ, id, p->ap_id) == 2
                                   : tp_match(TP_MATCH_REQPREFIX, id, p->ap_id) >= 1))
            return p;
    return nullptr;
}

int32_t walk_unbound(uint32_t h) {
    int32_t n = 0;
    for (const tp_actparms *p = tp_root.tpr_wait; p != nullptr; p = p->ap_next)
        n += p->ap_handle == h && p->ap_tpdir == nullptr;
    return n;
}

std::string command(int32_t code, uint32_t h, const char *tpid, const char *actid, int32_t repeat) {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    cmd.tpc_hndl = h;
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", tpid);
    std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "%s", actid);
    cmd.tpc_count = 1;
    cmd.tpc_repeat = repeat;
    char reply[1024];
    const int32_t n = tp_command(reply, sizeof reply, &cmd);
    return std::string(reply, n > 0 ? size_t(n) : 0);
}

// Every search, through the library and through the walk; "" when all agree.
std::string disagreement(const uint32_t (&handles)[2]) NO_THREAD_SAFETY_ANALYSIS {
    RegistryLock lock;
    for (uint32_t h : handles) {
        if (ruved::detail::requests_unbound_waiting(h) != walk_unbound(h))
            return "unbound waiting count";
        for (const char *id : patterns) {
            for (int32_t mode : {TP_FIND_EXACT, TP_FIND_PREFIX})
                if (tp_tpid_find(h, id, mode) != walk_tpid_find(h, id, mode))
                    return std::string("tp_tpid_find ") + id;
            for (tp_actparms **head : {&tp_root.tpr_wait, &tp_root.tpr_active})
                for (int32_t mode : {TP_LIST_EXACT, TP_LIST_PREFIX})
                    if (ruved::detail::requests_find(head, h, id, mode) !=
                        walk_request(h, *head, id, mode))
                        return std::string("request ") + id;
            if (tp_listblk *lb = walk_tpid_find(h, id, TP_FIND_PREFIX))
                if (ruved::detail::index_match_locked(h, lb) != tp_index_match(h, lb))
                    return std::string("index match ") + id;
        }
    }
    return "";
}

TEST_F(RegistryTest, LookupAidsAnswerWhatTheWalksAnswer) {
    testsupport::SeededRandom random;
    std::mt19937 &rng = random.rng();
    const uint32_t handles[] = {kH1, kH2};
    file_actions(kH1, builtin_like);
    file_actions(kH2, builtin_like);

    for (int step = 0; step < 3000; ++step) {
        const uint32_t h = handles[rng() % 2];
        char *site = sites[rng() % 10];
        const char *pattern = patterns[rng() % 14];
        const int op = static_cast<int>(rng() % 8);
        if (rng() % 10 == 0) set_alloc_fail_after(static_cast<int32_t>(rng() % 3), 1);
        switch (op) {
            case 0:
                file_tp(h, site, actids[rng() % 4]);
                break;
            case 1:
                tp_index_new(h, site, actids[rng() % 4], nullptr);
                break;
            case 2:
            case 3:
                command(TP_CMD_ACTIVATE, h, pattern, actids[rng() % 4], int32_t(rng() % 3) - 1);
                break;
            case 4:
                (void)testpoint(h, site, "*", nullptr);
                break;
            case 5:
                if (rng() % 4 == 0) command(TP_CMD_DISABLE, h, "", "", 0);
                break;
            case 6: {
                RegistryLock lock;
                tp_actparms **head = rng() % 2 ? &tp_root.tpr_wait : &tp_root.tpr_active;
                const int32_t mode = rng() % 2 ? TP_LIST_EXACT : TP_LIST_PREFIX;
                if (tp_actparms *p = tp_actparms_listget(h, head, pattern, mode))
                    tp_actparms_free(p);
            } break;
            case 7:
                if (rng() % 30 == 0) tp_index_free();
                break;
        }
        set_alloc_fail_after(-1);
        tp_enabled = 0;  // keep the interpreter's own point out
        ASSERT_EQ(disagreement(handles), "") << "step " << step << " op " << op;
        const Live live = live_blocks();
        ASSERT_EQ(tp_root.tpr_nblocks, live.blocks) << "step " << step;
    }
}

}  // namespace
}  // namespace regtest
