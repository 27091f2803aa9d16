// The host message bus under threads that wait at the same time: replies
// reach the thread that asked, a serving thread sends and waits from inside
// its handler, and a subscription never waits for a busy serving thread.
// Thread interleavings vary from run to run; the checks do not depend on
// them.
#include "bus_support.h"

#include <mutex>
#include <thread>

using namespace bustest;

namespace {

// Tests of one client process using the bus from more than one thread, each against a broker that
// SetUp starts afresh. A test first starts the peers it needs through peer(), then runs its client
// in a child process, whose failed checks reach the test as an exit code other than 0. Two tests
// compare replies with what was sent; the third parks the serving thread on a mutex and subscribes
// meanwhile. TearDown stops the peers whose pids peer() recorded.
class BusConcurrency : public ::testing::Test {
protected:
    void SetUp() override { broker.start(); }
    void TearDown() override {
        for (pid_t p : peers) stop_peer(p);
    }
    void peer(PeerCfg cfg) {
        Pipe ready;
        // Recorded before the wait, so that TearDown stops the process even when it never reports
        // ready.
        peers.push_back(spawn_peer(cfg, ready));
        int32_t h;
        ASSERT_TRUE(ready.get(&h)) << cfg.name;
    }
    Broker broker;
    std::vector<pid_t> peers;
};

TEST_F(BusConcurrency, EachWaitingThreadGetsItsOwnReply) {
    peer({"echo", {{0x60, 0, 0, 0}}});
    EXPECT_EQ(run_child([] {
                  const int32_t h = join_bus("many");
                  CHILD_CHECK(h >= 0);
                  constexpr int kThreads = 8, kRounds = 100;
                  std::atomic<int> wrong{0};
                  std::vector<std::thread> ts;
                  for (int t = 0; t < kThreads; ++t) {
                      ts.emplace_back([&, t] {
                          for (int i = 0; i < kRounds; ++i) {
                              char q[32], a[32] = {};
                              const int n = std::snprintf(q, sizeof q, "thread %d round %d", t, i);
                              // The tid differs for every request, since rounds stay below 1000:
                              // thread 3 in round 42 sends 3042. Text and tid both name the asker,
                              // so a reply handed to another thread shows.
                              isc_msg_t msg{0x60, static_cast<uint32_t>(t * 1000 + i),
                                            1,    static_cast<uint32_t>(n),
                                            {},   q};
                              isc_msg_t rp{0, 0, 0, sizeof a, {}, a};
                              isc_reqopt_t opt{30, 0, &rp};
                              // The size is compared before the bytes, and the buffer is zeroed
                              // each round, so an earlier reply cannot pass for this one.
                              if (isc_send_request(h, &msg, &opt) != 0 ||
                                  rp.sz != static_cast<uint32_t>(n) ||
                                  std::memcmp(a, q, static_cast<size_t>(n)) != 0 ||
                                  rp.tid != msg.tid)
                                  ++wrong;
                          }
                      });
                  }
                  for (auto &t : ts) t.join();
                  CHILD_CHECK(wrong == 0);
                  return 0;
              }),
              0);
}

TEST_F(BusConcurrency, ServingThreadWaitsForAReplyInsideItsHandler) {
    // Started before the relay, whose handler sends type 0x62 on and needs a subscriber there to
    // answer.
    peer({"inner", {{0x62, 0, 0, 0}}});
    PeerCfg relay{"relay", {{0x61, 0, 0, 0}}, Answer::Relay};
    relay.relay_ty = 0x62;
    peer(relay);
    EXPECT_EQ(run_child([] {
                  const int32_t h = join_bus("outer");
                  CHILD_CHECK(h >= 0);
                  char q[] = "relayed", a[16] = {};
                  // sizeof q is 8 and takes in the NUL, so the echoed text can be compared with
                  // strcmp.
                  isc_msg_t msg{0x61, 3, 0, sizeof q, {}, q};
                  isc_msg_t rp{0, 0, 0, sizeof a, {}, a};
                  isc_reqopt_t opt{30, 0, &rp};
                  CHILD_CHECK(isc_send_request(h, &msg, &opt) == 0);
                  CHILD_CHECK(rp.sz == sizeof q && std::strcmp(a, "relayed") == 0);
                  return 0;
              }),
              0);
}

std::mutex held;
// Blocks for as long as the subscribing thread holds the mutex.
int32_t blocking_rreq(void *, isc_msg_t *, int32_t) {
    std::lock_guard<std::mutex> g(held);
    return 0;
}
int32_t no_rrep(void *, isc_msg_t *, void *) { return 0; }
int32_t no_none() { return -1; }
const isc_ops_t blocking_ops = {blocking_rreq, no_rrep, no_none};

TEST_F(BusConcurrency, SubscribingNeverWaitsForABusyServingThread) {
    EXPECT_EQ(run_child(
                  [] {
                      const int32_t h = join_bus("busy", &blocking_ops);
                      CHILD_CHECK(h >= 0);
                      const isc_subent_t first{0x63, 0, 0, 0}, second{0x64, 0, 0, 0};
                      CHILD_CHECK(isc_subscribe(h, 1, &first) == 0);
                      CHILD_CHECK(serve_in_background());
                      // Like a registrant holding its lock: the serving thread blocks on
                      // it inside the handler while this thread subscribes.
                      std::lock_guard<std::mutex> g(held);
                      isc_msg_t msg{0x63, 1, 0, 0, {}, nullptr};
                      // Sent without options, so no reply is awaited; the handler cannot return
                      // while this thread holds the mutex.
                      CHILD_CHECK(isc_send_request(h, &msg, nullptr) == 0);
                      // Gives the serving thread time to enter the handler; were it late, the
                      // check below would still pass but prove less.
                      usleep(100 * 1000);
                      CHILD_CHECK(isc_subscribe(h, 1, &second) == 0);
                      isc_subinfo_t s[2];
                      // There is room for two entries, so a doubled subscription would be counted
                      // as 2.
                      CHILD_CHECK(isc_list_subscribers(0x64, s, 2) == 1);
                      return 0;
                  },
                  60),
              0);
}

}  // namespace
