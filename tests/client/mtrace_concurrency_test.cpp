// Allocation tracing under contention: threads allocate, grow and free
// while two others switch tracing on and off. Non-deterministic (the
// interleaving is the scheduler's); what must hold whatever it is: no
// crash or hang, one buffer made once, every stored record whole and of
// this process, records while on and none once off.
#include "mtrace_support.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace mtracetest;

namespace {

using MtraceConcurrency = MtraceTest;

TEST_F(MtraceConcurrency, AllocatingThreadsWhileTracingSwitches) {
    constexpr int kAllocators = 4;
    constexpr int kSwitches = 300;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kAllocators; ++t)
        threads.emplace_back([&stop, t] {
            for (size_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
                void *p = T_MALLOC(i % 200 + static_cast<size_t>(t));
                p = T_REALLOC(p, i % 5000 + 1);
                T_FREE(p);
                T_FREE(T_CALLOC(2, i % 64));
            }
        });
    // Two switchers, so that switch-ons race each other and switch-offs.
    auto switcher = [] {
        for (int i = 0; i < kSwitches; ++i) {
            ras_mtrace("rm");
            std::this_thread::yield();
            ras_unmtrace();
        }
    };
    std::thread second(switcher);
    switcher();
    second.join();
    ras_mtrace("rm");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ras_unmtrace();
    stop = true;
    for (auto &t : threads) t.join();

    EXPECT_EQ(ruved::detail::mtrace_pid.load(), ruved::detail::kMtraceOff);
    EXPECT_EQ(ruved::detail::mtrace_hndl.load(), trace_attach(RAS_MTRACE_MODULE, 0, 0));
    const auto recs = records();
    EXPECT_GT(recs.size(), 0u);
    for (const Rec &r : recs) {
        ASSERT_GE(r.id, RAS_MTRACE_FREE);
        ASSERT_LE(r.id, RAS_MTRACE_REALLOC);
        ASSERT_EQ(r.len, static_cast<uint32_t>(RAS_MTRACE_RECSIZE(r.id, kWord)));
        ASSERT_EQ(r.lvl, static_cast<uint32_t>(RAS_MTRACE_LEVEL));
        ASSERT_EQ(r.pid, getpid());
        ASSERT_NE(r.caller, 0u);
        ASSERT_TRUE(r.fname_padded) << r.fname;
    }

    // Off, with every thread done: nothing more is recorded.
    const int before = tvo_host_trace_count(RAS_MTRACE_MODULE);
    T_FREE(T_MALLOC(64));
    EXPECT_EQ(tvo_host_trace_count(RAS_MTRACE_MODULE), before);
}

}  // namespace
