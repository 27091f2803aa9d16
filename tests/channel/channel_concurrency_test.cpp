// The RAS channel under threads, over a real broker: registrations made from
// several threads at once, and a registration that waits on a stalled broker
// while another thread's armed test point fires. The channel's state is
// process-wide, so each case runs in a child process of its own; both are
// run under ThreadSanitizer in CI.
#include "bus_support.h"
#include "programs.h"
#include "sample_ident.h"

#include <ruved/rasc.h>
#include <ruved/tp_client.h>
#include <ruved/tp_cmd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace bustest;

namespace {

// Runs fn on n threads released together.
void at_once(int n, const std::function<void(int)> &fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < n) std::this_thread::yield();
            fn(i);
        });
    for (std::thread &t : threads) t.join();
}

class ChannelConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { broker.start(); }
    Broker broker;
    Ident ident;
};

// Test point and resource-monitor registrations from eight threads at once,
// with the library asked to serve: the process registers with the service
// once and exactly one service thread is started, on one loop. The threads'
// interleaving is the scheduler's, so the case is repeated, each round in a
// fresh process against a fresh broker.
TEST_F(ChannelConcurrencyTest, RegistrationsFromSeveralThreadsStartOneServiceThread) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            broker.stop();
            broker.start();
        }
        EXPECT_EQ(run_child([&] {
                      rasc_iscfd = -1;
                      at_once(8, [&](int i) {
                          if (i % 2 == 0)
                              CHILD_CHECK(rastp_register(0x10000200 + static_cast<uint32_t>(i),
                                                         &ident) == RASC_CTXT_TP);
                          else
                              CHILD_CHECK(rasrm_register("many") == RASC_CTXT_RM);
                      });
                      CHILD_CHECK(rasc_iscfd >= 0);
                      CHILD_CHECK(isc_host_calls(ISC_OP_GIOT_CREATE) == 1);
                      CHILD_CHECK(isc_host_calls(ISC_OP_WT_EXEC) == 1);
                      CHILD_CHECK(broker.stats().processes == 1);
                      return 0;
                  }),
                  0);
    }
}

// The flag the armed point's action reads: whether the broker is still
// stopped, i.e. whether the registration on the other thread still waits.
std::atomic<bool> bus_stalled{false};
std::atomic<int> fired_while_stalled{-1};
void note_firing(uint32_t, const char *, const char *, void *, int32_t, char **) {
    fired_while_stalled.store(bus_stalled.load() ? 1 : 0);
}

// A registration whose channel subscription waits on a stopped broker must
// not hold up a testpoint on another thread that needs tpr_lock (an armed
// point). The broker stays stopped until the point fired or a generous bound
// passed; the action records which came first.
TEST_F(ChannelConcurrencyTest, ArmedPointFiresWhileARegistrationWaitsOnAStalledBus) {
    const pid_t broker_pid = broker.pid();
    EXPECT_EQ(run_child([&] {
                  constexpr uint32_t kFirst = TP_HNDL_NONFSS | 0x501,
                                     kSecond = TP_HNDL_NONFSS | 0x502;
                  static tp_actblk acts[] = {{"T:note", note_firing}, {nullptr, nullptr}};
                  static const char kArmed[] = "armed:";
                  isc_host_set_broker_wait(120000);
                  CHILD_CHECK(tp_init() == 0);
                  tp_tgtrec first{};
                  std::snprintf(first.class_, sizeof first.class_, "first");
                  first.tgr_handle = kFirst;
                  tp_regdesc d1{kFirst, nullptr, acts, &first};
                  CHILD_CHECK(tp_register(&d1) == 0);

                  // Armed with one delay: the first pass makes the block and counts the
                  // delay down, the next one fires.
                  tp_cmdblk cmd{};
                  cmd.tpc_cmd = TP_CMD_ACTIVATE;
                  cmd.tpc_hndl = kFirst;
                  std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "armed:");
                  std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "T:note");
                  cmd.tpc_delay = 1;
                  cmd.tpc_count = 1;
                  char reply[512];
                  CHILD_CHECK(tp_command(reply, sizeof reply, &cmd) > 0);
                  CHILD_CHECK(testpoint(kFirst, kArmed, "T:note", nullptr) == 0);

                  bus_stalled = true;
                  CHILD_CHECK(stop_process(broker_pid));
                  tp_tgtrec second{};
                  std::snprintf(second.class_, sizeof second.class_, "second");
                  second.tgr_handle = kSecond;
                  tp_regdesc d2{kSecond, nullptr, nullptr, &second};
                  std::thread registrant([&] { (void)tp_register(&d2); });
                  // Gives the registration time to reach its wait on the broker; the
                  // result does not depend on how long this takes.
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  std::thread armed([&] { (void)testpoint(kFirst, kArmed, "T:note", nullptr); });
                  const double end = now_s() + 30;
                  while (fired_while_stalled.load() < 0 && now_s() < end)
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  bus_stalled = false;
                  CHILD_CHECK(kill(broker_pid, SIGCONT) == 0);
                  armed.join();
                  registrant.join();
                  CHILD_CHECK(fired_while_stalled.load() == 1);
                  return 0;
              }),
              0);
    kill(broker_pid, SIGCONT);  // whatever the child did
}

}  // namespace
