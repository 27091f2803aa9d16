// Commands against registrant threads that keep passing test points: the
// interpreter arms, shows and disables while triggers count requests down,
// fire and free them. Non-deterministic by nature (thread interleaving); run
// under ThreadSanitizer in CI. Afterwards the registry must be consistent.
#include "cmd_test_base.h"

#include <ruved/tp_client.h>

#include <atomic>
#include <thread>

namespace cmdtest {
namespace {

std::atomic<int> fired{0};
void count_action(uint32_t, const char *, const char *, void *, int32_t argc, char **argv) {
    // The arguments are the trigger's own copy: reading them races with
    // nothing the interpreter does.
    for (int32_t i = 0; i < argc; ++i)
        if (argv[i] == nullptr || argv[i][0] == '\0') std::abort();
    fired.fetch_add(1, std::memory_order_relaxed);
}

tp_actblk actions[] = {{"APP:count", count_action}, {nullptr, nullptr}};
tp_listblk points[] = {{"p1", "APP:count", nullptr},
                       {"p2", "APP:count", nullptr},
                       {"p3", nullptr, nullptr},
                       {nullptr, nullptr, nullptr}};
const char *const sites[] = {"p1", "p2", "p3", "p4"};

class Concurrency : public CommandTest {};

TEST_F(Concurrency, CommandsWhileTestPointsFire) {
    file_registrant(kH1, "swA:0", points, actions);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
                (void)testpoint(kH1, sites[(i + t) % 4], "*", nullptr);
        });
    std::vector<char> buf(16384);
    for (int round = 0; round < 20000; ++round) {
        const char *id = sites[round % 4];
        Cmd act(TP_CMD_ACTIVATE, kH1);
        act.tpid(id)
            .actid(round % 3 ? "APP:count" : "")
            .args(round % 2 ? "x yy" : "", round % 2 ? 2 : 0);
        act.dcr(round % 3, 1 + round % 2, round % 5 == 0 ? -1 : 0);
        ASSERT_GT(tp_command(buf.data(), 512, &act.b), 0);
        Cmd show(TP_CMD_SHOW, round % 2 ? TP_HNDL_ALL : kH1);
        show.scmd(TP_SCMD_ALL);
        ASSERT_GT(tp_command(buf.data(), static_cast<uint32_t>(buf.size()), &show.b), 0);
        if (round % 50 == 49) {
            Cmd off(TP_CMD_DISABLE, kH1);
            ASSERT_GT(tp_command(buf.data(), 64, &off.b), 0);
        }
    }
    stop = true;
    for (std::thread &t : threads) t.join();
    EXPECT_GT(fired.load(), 0) << "some requests fired while commands ran";
}

// The exported printers called directly, outside any command, while triggers
// complete requests (and so free them) and the interpreter replaces them: the
// printers take tpr_lock themselves, so none reads a freed request. Run under
// AddressSanitizer and ThreadSanitizer in CI.
TEST_F(Concurrency, PrintersCalledDirectlyWhileRequestsComplete) {
    file_registrant(kH1, "swA:0", points, actions);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
                (void)testpoint(kH1, sites[(i + t) % 3], "*", nullptr);
        });
    std::thread arming([&] {
        std::vector<char> reply(512);
        for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            Cmd act(TP_CMD_ACTIVATE, kH1);
            act.tpid(sites[round % 3]).actid("APP:count").args("x yy", 2).dcr(0, 1, 0);
            (void)tp_command(reply.data(), static_cast<uint32_t>(reply.size()), &act.b);
        }
    });
    std::vector<char> buf(16384);
    const auto room = static_cast<uint32_t>(buf.size());
    for (int round = 0; round < 5000; ++round) {
        ASSERT_GT(tp_index_show(buf.data(), room, kH1, TP_STYPE_FULL, 1), 0);
        ASSERT_GT(tp_parms_active_show(buf.data(), room, TP_STYPE_LONG) +
                      tp_parms_show(buf.data(), room, TP_STYPE_FULL),
                  0);
        ASSERT_GT(tp_targetdir_show(buf.data(), room, nullptr, TP_STYPE_FULL), 0);
    }
    stop = true;
    arming.join();
    for (std::thread &t : threads) t.join();
    EXPECT_GT(fired.load(), 0);
}

}  // namespace
}  // namespace cmdtest
