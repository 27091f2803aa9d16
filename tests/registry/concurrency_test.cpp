// Threads passing call sites for the first time and again through testpoint
// while another thread arms and frees requests through tp_command, so the
// trigger path and the command interpreter share the index as they do in a
// daemon. Run under ThreadSanitizer in CI; the interleaving is
// non-deterministic, the checks after it are not.
#include "live_blocks.h"

#include "registry/hit_counts.h"

#include <ruved/tp_client.h>
#include <ruved/tp_cmd.h>

#include <atomic>
#include <thread>

namespace regtest {
namespace {

constexpr int kSites = 48;
char sites[kSites][8];  // 20 texts at 48 addresses: the index is keyed by address

std::atomic<int> g_fired{0};
void count_action(uint32_t, const char *, const char *, void *, int32_t, char **) {
    g_fired.fetch_add(1, std::memory_order_relaxed);
}
tp_actblk counting[] = {{"TP:verify", count_action}, {nullptr, nullptr}};

int32_t command(int32_t code, uint32_t hndl, const char *tpid = "") {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    cmd.tpc_hndl = hndl;
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", tpid);
    cmd.tpc_count = 1;
    char reply[512];
    return tp_command(reply, sizeof reply, &cmd);
}

TEST_F(RegistryTest, ConcurrentFirstHitsMakeOneBlockPerCallSite) {
    for (int i = 0; i < kSites; ++i) std::snprintf(sites[i], sizeof sites[i], "s%d", i % 20);
    file_actions(kH1, counting);
    std::atomic<bool> stop{false};

    std::thread commands([&] {
        for (int round = 0; !stop.load(); ++round) {
            if (round % 3 == 2)
                (void)command(TP_CMD_DISABLE, kH1);
            else
                (void)command(TP_CMD_ACTIVATE, kH1, sites[(round * 7) % kSites]);
        }
    });
    std::vector<std::thread> hitters;
    for (int t = 0; t < 6; ++t) {
        hitters.emplace_back([t] {
            for (int pass = 0; pass < 5000; ++pass)
                (void)testpoint(kH1, sites[(pass * 5 + t) % kSites], "TP:verify", nullptr);
        });
    }
    for (std::thread &h : hitters) h.join();
    stop = true;
    commands.join();

    // The interpreter's own test point has a block too, under another handle.
    int blocks = 0;
    for (const tp_iblk *b : tp_root.tpr_index)
        for (; b != nullptr; b = b->tpi_next) blocks += b->tpi_handle == kH1;
    EXPECT_EQ(blocks, kSites) << "one block per call site address";
    for (char *id : sites) {
        tp_iblk *b = tp_index_lookup(kH1, id);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(b->tpi_tpdir, nullptr);
        EXPECT_STREQ(b->tpi_tpdir->tpl_id, id);
    }
    const Live live = live_blocks();
    EXPECT_EQ(tp_root.tpr_nblocks, live.blocks);
    EXPECT_EQ(tp_root.tpr_nbytes, live.bytes);

    // The index still works after the storm: arming a text fires one of
    // the call sites with that text, once.
    (void)command(TP_CMD_DISABLE, kH1);
    const int before = g_fired.load();
    ASSERT_GT(command(TP_CMD_ACTIVATE, kH1, "s0"), 0);
    int fired = 0;
    for (int round = 0; round < 2; ++round)
        for (char *id : sites)
            if (std::strcmp(id, "s0") == 0) fired += testpoint(kH1, id, "TP:verify", nullptr);
    EXPECT_EQ(fired, 1) << "count 1, no repeat";
    EXPECT_EQ(g_fired.load(), before + 1);
}

// The hits of a site as the index report prints them.
int32_t reported_hits(uint32_t handle, const char *id) NO_THREAD_SAFETY_ANALYSIS {
    const tp_iblk *b = tp_index_lookup(handle, id);
    if (b == nullptr) return -1;
    ruved::detail::RegistryLock lock;
    return ruved::detail::block_hits(b);
}

// Threads making new call sites grow the call-site table (and their hit
// arrays) while others pass sites already seen and one passes a site they
// all share; every site is found throughout and the report adds up every
// thread's passes exactly, before the threads end and after.
TEST_F(RegistryTest, SitesMadeWhileOthersPassAreFoundAndCountedExactly) {
    constexpr int kMakers = 3, kPassers = 3, kNew = 700, kShared = 2000;
    static char made[kMakers][kNew][12];
    static const char kOld[] = "old", kCommon[] = "common";
    ASSERT_EQ(testpoint(kH1, kOld, "*", nullptr), 0);
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    std::atomic<int> lost{0};
    auto finish = [&] {
        done.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kMakers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNew; ++i) {
                std::snprintf(made[t][i], sizeof made[t][i], "m%d:%d", t, i);
                (void)testpoint(kH1, made[t][i], "*", nullptr);
                if (tp_index_lookup(kH1, made[t][i]) == nullptr) lost.fetch_add(1);
            }
            for (int i = 0; i < kShared; ++i) (void)testpoint(kH1, kCommon, "*", nullptr);
            finish();
        });
    for (int t = 0; t < kPassers; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kShared; ++i) {
                (void)testpoint(kH1, kOld, "*", nullptr);
                (void)testpoint(kH1, kCommon, "*", nullptr);
                if (tp_index_lookup(kH1, kOld) == nullptr) lost.fetch_add(1);
            }
            finish();
        });
    while (done.load() < kMakers + kPassers) std::this_thread::yield();

    EXPECT_EQ(lost.load(), 0) << "a site was not found while the table grew";
    const int32_t common = (kMakers + kPassers) * kShared;
    EXPECT_EQ(reported_hits(kH1, kCommon), common) << "threads alive";
    EXPECT_EQ(reported_hits(kH1, kOld), 1 + kPassers * kShared);
    for (auto &maker : made)
        for (auto &id : maker) ASSERT_EQ(reported_hits(kH1, id), 1) << id;
    release = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(reported_hits(kH1, kCommon), common) << "threads ended: folded into tpi_hits";
    EXPECT_EQ(reported_hits(kH1, kOld), 1 + kPassers * kShared);
    EXPECT_EQ(index_blocks(), 2 + kMakers * kNew) << "one block per call site";
}

}  // namespace
}  // namespace regtest
