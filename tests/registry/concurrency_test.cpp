// Threads passing call sites for the first time and again while another
// thread arms and frees requests under tpr_lock, the way the trigger path
// and the command interpreter share the index. Run under ThreadSanitizer in
// CI; the interleaving is non-deterministic, the checks are not.
#include "live_blocks.h"
#include "platform/atomics.h"

#include <atomic>
#include <thread>

namespace regtest {
namespace {

using namespace ruved::detail;

constexpr int kSites = 48;
char sites[kSites][8];

TEST_F(RegistryTest, ConcurrentFirstHitsMakeOneBlockPerCallSite) {
    for (int i = 0; i < kSites; ++i) std::snprintf(sites[i], sizeof sites[i], "s%d", i % 20);
    file_actions(kH1, builtin_like);
    std::atomic<bool> stop{false};

    std::thread commands([&] {
        for (int round = 0; !stop.load(); ++round) {
            RegistryLock lock;
            if (round % 3 == 2) {
                tp_actparms_freelists(kH1);
            } else {
                make_request(kH1, sites[round % kSites], "TP:verify", {"1"});
                // Arm an existing block directly, as activation does.
                if (tp_iblk *b = tp_index_lookup(kH1, sites[(round * 7) % kSites]);
                    b != nullptr && b->tpi_tpdir != nullptr && load_relaxed(b->tpi_parms) == nullptr) {
                    tp_actparms *p = make_request(kH1, b->tpi_tpdir->tpl_id, "", {},
                                                  &tp_root.tpr_active);
                    p->ap_tpdir = b->tpi_tpdir;
                    p->ap_index = b;
                    store_relaxed(b->tpi_parms, p);
                }
            }
        }
    });

    std::vector<std::thread> hitters;
    for (int t = 0; t < 6; ++t) {
        hitters.emplace_back([t] {
            for (int pass = 0; pass < 5000; ++pass) {
                char *id = sites[(pass * 5 + t) % kSites];
                tp_iblk *b = tp_index_lookup(kH1, id);
                if (b == nullptr) b = tp_index_new(kH1, id, "TP:verify", nullptr);
                ASSERT_NE(b, nullptr);
                bump(b->tpi_hits);
                if (load_relaxed(b->tpi_parms) != nullptr) {
                    RegistryLock lock;
                    if (tp_actparms *p = load_relaxed(b->tpi_parms)) --p->ap_count;
                }
            }
        });
    }
    for (std::thread &h : hitters) h.join();
    stop = true;
    commands.join();

    EXPECT_EQ(index_blocks(), kSites) << "one block per call site address";
    for (char *id : sites) {
        tp_iblk *b = tp_index_lookup(kH1, id);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b->tpi_tpdir, nullptr);
        EXPECT_EQ(std::strcmp(b->tpi_tpdir->tpl_id, id), 0);
    }
    const Live live = live_blocks();
    EXPECT_EQ(tp_root.tpr_nblocks, live.blocks);
    EXPECT_EQ(tp_root.tpr_nbytes, live.bytes);
}

}  // namespace
}  // namespace regtest
