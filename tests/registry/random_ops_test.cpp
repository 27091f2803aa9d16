// Random sequences of registry operations, with allocation failures mixed
// in; after every step the accounting counters must equal the blocks found
// alive by walking the registry. Deterministic except for its seed, which is
// printed (set RUVED_TEST_SEED to replay one).
#include "live_blocks.h"
#include "seeded_random.h"

#include <random>

namespace regtest {
namespace {

using ruved::detail::RegistryLock;
using ruved::detail::set_alloc_fail_after;

// The strings overlap on purpose: "a" is drawn twice as often as the others, "lo" is only the
// start of "long", "c:x:y" has one more field than "c:x", and "zz" fits no site. The array is
// writable because the steps pass its rows as plain char pointers.
char site_ids[8][8] = {"a", "a:b", "a:c", "b", "bc", "c:x", "long", "a"};
const char *const patterns[] = {"a", "a:b", "b", "bc", "c", "lo", "zz", "c:x:y"};
const char *const actids[] = {"", "TP:verify", "TP:sl", "nope"};
const char *const args[] = {"1", "two", "", "a longer argument"};

// A request as the activate command makes it; any allocation may fail.
void activate(std::mt19937 &rng, uint32_t handle) {
    // The caller must hold RegistryLock throughout, since the wait list is edited by hand below.
    // When this allocation fails nothing has been linked yet, so returning leaves the registry as
    // it was.
    auto *p = static_cast<tp_actparms *>(tp_malloc(sizeof(tp_actparms), TP_MKIND_PARMS));
    if (p == nullptr) return;
    std::memset(p, 0, sizeof *p);
    p->ap_handle = handle;
    ruved::detail::copy_id(p->ap_id, patterns[rng() % 8]);
    std::vector<char *> v;
    for (uint32_t n = rng() % 4; n > 0; --n) v.push_back(const_cast<char *>(args[rng() % 4]));
    p->ap_argvsize = tp_alloc_argv(static_cast<int32_t>(v.size()), v.data(), &p->ap_argv);
    // If the argument copy failed, the request is still filed, but with a count of 0 so that
    // nobody walks a null array.
    p->ap_argc = p->ap_argv != nullptr ? static_cast<int32_t>(v.size()) : 0;
    // Replace an earlier waiting request for the same test point.
    if (tp_actparms *old = tp_actparms_listget(handle, &tp_root.tpr_wait, p->ap_id, TP_LIST_PREFIX))
        tp_actparms_free(old);
    // Linking comes after the search above, which would otherwise find the new request itself and
    // free it.
    p->ap_next = tp_root.tpr_wait;
    tp_root.tpr_wait = p;
}

TEST_F(RegistryTest, RandomOperationsKeepTheCountersExact) {
    testsupport::SeededRandom random;
    std::mt19937 &rng = random.rng();
    const uint32_t handles[] = {kH1, kH2};
    file_actions(kH1, builtin_like);
    static tp_tgtrec targets[4];
    for (int i = 0; i < 4; ++i) {
        // Targets 0 and 3 both become "tgt0:0" but belong to kH1 and kH2, so equal ids under
        // different handles are covered too.
        std::snprintf(targets[i].tgr_id, sizeof targets[i].tgr_id, "tgt%d:0", i % 3);
        targets[i].tgr_handle = handles[i % 2];
    }

    for (int step = 0; step < 4000; ++step) {
        const uint32_t h = handles[rng() % 2];
        char *site = site_ids[rng() % 8];
        const int op = static_cast<int>(rng() % 10);
        if (rng() % 8 == 0) set_alloc_fail_after(static_cast<int32_t>(rng() % 3), 1);
        switch (op) {
            case 0:
                file_tp(h, site, actids[rng() % 4]);
                break;
            case 1:
            case 2:
                tp_index_new(h, site, actids[rng() % 4], nullptr);
                break;
            case 3:
            case 4: {
                RegistryLock lock;
                activate(rng, h);
            } break;
            case 5: {
                RegistryLock lock;
                tp_actparms **head = rng() % 2 ? &tp_root.tpr_wait : &tp_root.tpr_active;
                // The lookup unlinks what it returns, so the request must be freed here; otherwise
                // it would stay in the counters while the walk no longer reaches it.
                if (tp_actparms *p =
                        tp_actparms_listget(h, head, patterns[rng() % 8], TP_LIST_PREFIX))
                    tp_actparms_free(p);
            } break;
            case 6: {
                RegistryLock lock;
                tp_actparms_freelists(rng() % 4 ? h : TP_HNDL_ALL);
            } break;
            case 7: {
                RegistryLock lock;
                // Nothing keeps h equal to the record's own tgr_handle, and the same record may be
                // drawn again while it is still added.
                tp_target_add(h, &targets[rng() % 4], nullptr, 0);
            } break;
            case 8: {
                RegistryLock lock;
                tp_target_delete(&targets[rng() % 4]);
            } break;
            case 9:
                // About one step in 200 gets here, so the registry has time to fill up between two
                // clearings.
                if (rng() % 20 == 0) tp_index_free();
                break;
        }
        // A failure that was armed but not reached must not leak into the next step.
        set_alloc_fail_after(-1);
        const Live live = live_blocks();
        // Stopping at the first difference names the step that caused it; later steps would only
        // repeat the error.
        ASSERT_EQ(tp_root.tpr_nblocks, live.blocks) << "step " << step << " op " << op;
        ASSERT_EQ(tp_root.tpr_nbytes, live.bytes) << "step " << step << " op " << op;
    }
    // Without an injected failure the run would pass without having tried the error paths.
    EXPECT_GT(ruved::detail::alloc_failures_injected(), 0);
}

}  // namespace
}  // namespace regtest
