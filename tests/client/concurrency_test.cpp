// Stress test of the trigger path against commands and registration. It is
// non-deterministic by nature: the interleaving is the scheduler's. The
// controller's choices come from a seeded generator so that a failing run's
// command sequence can be replayed (the seed is printed; RUVED_TEST_SEED
// sets it). Run under
// ThreadSanitizer in CI; the checks after the run hold for any interleaving.
#include "client_fixture.h"
#include "seeded_random.h"

#include <ruved/tp_cmd.h>
#include <tvo/switch.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

using namespace clienttest;

namespace {

constexpr int kWorkers = 4;
constexpr int kRounds = 3000;  // controller actions while the workers run
constexpr int kNewHandles = 8;

std::atomic<int> g_calls{0};
void count_action(uint32_t, const char *, const char *, void *, int32_t, char **) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
}
tp_actblk count_table[] = {{"C:count", count_action}, {nullptr, nullptr}};

// Each worker's own call sites (distinct addresses) and one shared site.
char armed_ids[kWorkers][8] = {"arm:0", "arm:1", "arm:2", "arm:3"};
char unarmed_ids[kWorkers][8] = {"idle:0", "idle:1", "idle:2", "idle:3"};
const char kShared[] = "arm:all";

int32_t run_command(int32_t code, const char *tpid, int32_t d, int32_t c, int32_t r,
                    const char *args = "") {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    std::snprintf(cmd.tpc_tid, sizeof cmd.tpc_tid, "clsu:1");
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", tpid);
    std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "C:count");
    std::snprintf(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf, "%s", args);
    cmd.tpc_argc = *args != '\0' ? 1 : 0;
    cmd.tpc_delay = d;
    cmd.tpc_count = c;
    cmd.tpc_repeat = r;
    char reply[512];
    return tp_command(reply, sizeof reply, &cmd);
}

class ConcurrencyTest : public ClientTest {};

}  // namespace

TEST_F(ConcurrencyTest, TriggersAgainstCommandsAndRegistration) {
    register_h(nullptr, count_table);
    testsupport::SeededRandom random;
    std::mt19937 &rng = random.rng();

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    int32_t passes[kWorkers] = {};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w, &stop, &passes] {
            int32_t n = 0;
            for (; !stop.load(std::memory_order_relaxed); ++n) {
                (void)testpoint(kH, armed_ids[w], "C:count", nullptr);
                (void)testpoint(kH, unarmed_ids[w], "C:count", nullptr);
                (void)testpoint(kH, kShared, "C:count", nullptr);
            }
            passes[w] = n;
        });
    }

    tp_tgtrec recs[kNewHandles] = {};
    tp_regdesc descs[kNewHandles] = {};
    std::thread controller([&] {
        int registered = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::uniform_int_distribution<int> pick(0, kWorkers);
            const int w = pick(rng);
            const char *id = w == kWorkers ? kShared : armed_ids[w];
            switch (rng() % 4) {
                case 0:
                case 1:  // arm or replace, sometimes with an argument block to free
                    (void)run_command(TP_CMD_ACTIVATE, id, static_cast<int32_t>(rng() % 3),
                                      1 + static_cast<int32_t>(rng() % 3),
                                      static_cast<int32_t>(rng() % 4) - 1, rng() % 2 ? "a b" : "");
                    break;
                case 2:
                    (void)run_command(TP_CMD_DISABLE, id, 0, 1, 0);
                    break;
                default:
                    if (registered < kNewHandles) {
                        tp_tgtrec &rec = recs[registered];
                        std::snprintf(rec.class_, sizeof rec.class_, "new");
                        std::snprintf(rec.instance, sizeof rec.instance, "%d", registered);
                        rec.tgr_handle = TP_HNDL_NONFSS | (0x200 + registered);
                        descs[registered] = {rec.tgr_handle, nullptr, count_table, &rec};
                        EXPECT_EQ(tp_register(&descs[registered]), 0);
                        ++registered;
                    }
            }
            std::this_thread::yield();
        }
    });

    controller.join();
    stop.store(true);
    for (std::thread &t : workers) t.join();

    // Each worker's own sites were hit by it alone: their counts are exact.
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(hits(armed_ids[w], kH), passes[w]);
        EXPECT_EQ(hits(unarmed_ids[w], kH), passes[w]);
        EXPECT_EQ(trigs(unarmed_ids[w], kH), 0);
    }
    int32_t trig_total = 0;
    for (int w = 0; w < kWorkers; ++w) trig_total += trigs(armed_ids[w], kH);
    trig_total += trigs(kShared, kH);
    EXPECT_LE(trig_total, g_calls.load()) << "a lost count is allowed, an extra one is not";
    std::printf("actions run %d, triggers counted %d\n", g_calls.load(), trig_total);

    // The registry's lists, links and counters agree after the run.
    const regtest::Live live = regtest::live_blocks();
    EXPECT_EQ(live.blocks, tp_root.tpr_nblocks);
    EXPECT_EQ(live.bytes, tp_root.tpr_nbytes);
    for (const tp_regdesc &d : descs) {
        if (d.trd_tgtrec != nullptr) {
            EXPECT_NE(tp_action_find(d.trd_handle, "TP:verify", TP_FIND_EXACT), nullptr);
        }
    }

    (void)run_command(TP_CMD_DISABLE, "*", 0, 1, 0);
    EXPECT_EQ(tp_root.tpr_active, nullptr);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
}

// The first registrations of a switch, several at once: tp_hndl and
// tp_target_hndl must name the same registration (each registrant's target
// handle is its handle plus 0x100). Non-deterministic: without the pair set
// together under tpr_lock a run fails only when two registrations interleave
// inside a few instructions, so it takes many rounds.
TEST_F(ConcurrencyTest, FirstRegistrationsOfASwitchSetAMatchingPair) {
    constexpr int kThreads = 4;
    constexpr int kRoundsOfPairs = 400;
    tp_tgtrec recs[kThreads] = {};
    tp_regdesc descs[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) {
        std::snprintf(recs[i].class_, sizeof recs[i].class_, "pair");
        std::snprintf(recs[i].instance, sizeof recs[i].instance, "%d", i);
        recs[i].tgr_handle = TP_HNDL_NONFSS | (0x400 + i);
        descs[i] = {TP_HNDL_NONFSS | (0x300 + i), nullptr, nullptr, &recs[i]};
    }
    const int sw = getMySwitch();
    for (int round = 0; round < kRoundsOfPairs; ++round) {
        ruved::detail::store_relaxed(tp_hndl[sw], 0u);
        ruved::detail::store_relaxed(tp_target_hndl[sw], 0u);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                (void)tp_register(&descs[i]);
            });
        for (std::thread &t : threads) t.join();
        const uint32_t h = ruved::detail::load_relaxed(tp_hndl[sw]);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(ruved::detail::load_relaxed(tp_target_hndl[sw]), h + 0x100) << "round " << round;
    }
}
