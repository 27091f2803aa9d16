// The stand-ins under concurrent use, as the library's registrant and
// serving threads use them while a test reads the controls. Run under
// ThreadSanitizer in CI; the counts are exact since nothing may be lost.
#include <tvo/assert.h>
#include <tvo/fssd.h>
#include <tvo/host_control.h>
#include <tvo/host_os.h>
#include <tvo/rasevt.h>
#include <tvo/tpdev.h>
#include <tvo/trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(HostConcurrency, ThreadsStoreReportAndRequestWhileControlsRead) {
    tvo_host_reset_all();
    const uint32_t cfg[5] = {1, 64, 0, 0, 0};
    int32_t h = -1;
    ASSERT_GE(trace_module_init(&h, 175, 8192, "TP", cfg), 0);
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        tvo_trace_rec r;
        tvo_assert_report a;
        while (!done.load()) {
            const int n = tvo_host_trace_count(175);
            if (n > 0) tvo_host_trace_get(175, n - 1, &r);
            tvo_host_assert_get(tvo_host_assert_count() - 1, &a);
            (void)tvo_host_dev_open_count();
            (void)tvo_host_dev_fsstp_value();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            std::vector<uint8_t> req(TP_DEVREQ_SIZE);
            rasevt_hndl_t evh;
            rasevt_gethndl_internal(&evh);
            for (int i = 0; i < kRounds; ++i) {
                trace_module_store_lvl(h, 175, 100, static_cast<uint32_t>(t), "msg");
                do_assert("x", "f.cpp", TVO_VERIFY_KIND1 | 1, i);
                rasevt_log2("f", "g", i, "TVO", &evh, 0, 0, 1, "e");
                std::memset(req.data(), 0, req.size());
                req[3] = TP_GET_FSSH;
                req[4] = static_cast<uint8_t>('a' + t);
                const int fd = tvo_host_dev_open("/dev/tp", O_RDWR);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(tvo_host_dev_ioctl(fd, TP_IOCTL, req.data()), 0);
                EXPECT_EQ(tvo_host_dev_close(fd), 0);
            }
        });
    for (auto &w : workers) w.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(tvo_host_trace_count(175), kThreads * kRounds);
    EXPECT_EQ(tvo_host_assert_count(), kThreads * kRounds);
    EXPECT_EQ(tvo_host_rasevt_count(), kThreads * kRounds);
    EXPECT_EQ(tvo_host_dev_count(), kThreads * kRounds);
    EXPECT_EQ(tvo_host_dev_open_count(), 0);
    tvo_host_reset_all();
}

// Stores take no lock: threads that go round the ring several times while a
// reader copies records leave the newest 4096, each whole (its text names
// the level word it was stored with), and no record the reader got is torn.
TEST(HostConcurrency, TraceRingWrapsUnderConcurrentStoresWithRecordsWhole) {
    tvo_host_reset_all();
    const uint32_t cfg[5] = {1, 64, 0, 0, 0};
    int32_t h = -1;
    ASSERT_GE(trace_module_init(&h, 175, 8192, "TP", cfg), 0);
    constexpr int kThreads = 4, kRounds = 5000;
    // The text of the record stored with level word lvl: long enough to
    // fill several words of a slot, its length varying with lvl.
    auto text_of = [](uint32_t lvl) {
        return std::to_string(lvl) + std::string(lvl % 50, 'a' + static_cast<char>(lvl % 26));
    };
    auto whole = [&](const tvo_trace_rec &r) {
        const std::string want = text_of(r.lvl);
        return r.id == 100 && r.len == want.size() + 1 &&
               std::memcmp(r.data, want.c_str(), r.len) == 0;
    };
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        tvo_trace_rec r;
        while (!done.load()) {
            const int n = tvo_host_trace_count(175);
            for (int i = n - 1; i >= 0 && i > n - 64; --i)
                if (tvo_host_trace_get(175, i, &r) == 0 && !whole(r)) torn.fetch_add(1);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const uint32_t lvl = static_cast<uint32_t>(t * kRounds + i);
                trace_module_store_lvl(h, 175, 100, lvl, text_of(lvl).c_str());
            }
        });
    for (auto &w : workers) w.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    ASSERT_EQ(tvo_host_trace_count(175), 4096);
    std::vector<bool> seen(kThreads * kRounds, false);
    tvo_trace_rec r;
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(tvo_host_trace_get(175, i, &r), 0);
        EXPECT_TRUE(whole(r)) << "record " << i;
        ASSERT_LT(r.lvl, seen.size());
        EXPECT_FALSE(seen[r.lvl]) << "record " << r.lvl << " kept twice";
        seen[r.lvl] = true;
    }
    tvo_host_trace_reset();
    EXPECT_EQ(tvo_host_trace_count(175), 0);
    EXPECT_EQ(trace_module_store_lvl(h, 175, 100, 1, "after reset"), -1)
        << "a dropped buffer's handle stores nothing";
    tvo_host_reset_all();
}

// The fabric-state stand-in answers readers without a lock while a test
// changes its answers: each answer is whole (the said and the identity set
// together, or the default), and every call is counted, also those of
// threads that have ended.
TEST(HostConcurrency, FabricStateAnswersStayWholeWhileControlsChangeThem) {
    tvo_host_reset_all();
    constexpr uint32_t kHandle = 0x42;
    constexpr int kThreads = 8, kRounds = 20000;
    uint8_t set_ident[52];
    std::memset(set_ident, 0x5e, sizeof set_ident);
    std::atomic<bool> done{false};
    std::thread controls([&] {
        for (int i = 0; !done.load(); ++i) {
            if (i % 2)
                tvo_host_fssd_set(kHandle, 0x00ABCDEF, set_ident);
            else
                tvo_host_fssd_set(kHandle + 1 + static_cast<uint32_t>(i % 64), 1, nullptr);
            (void)tvo_host_fssd_calls();
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0}, failed{0};
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                uint32_t said = 0;
                uint8_t ident[52];
                if (fssd_get_said(kHandle, &said, ident) != 0) {
                    failed.fetch_add(1);
                } else if (said == 0x00ABCDEF) {
                    if (std::memcmp(ident, set_ident, sizeof ident) != 0) torn.fetch_add(1);
                } else if (said != 0x00100042 || std::memcmp(ident, "fss\0", 4) != 0 ||
                           std::memcmp(ident + 16, "42\0", 3) != 0) {
                    torn.fetch_add(1);
                }
            }
        });
    for (auto &r : readers) r.join();
    done.store(true);
    controls.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(tvo_host_fssd_calls(), kThreads * kRounds) << "the ended threads' calls count";
    tvo_host_reset_all();
    EXPECT_EQ(tvo_host_fssd_calls(), 0);
}

}  // namespace
