// The host message bus under peers that flood it, never read, or run it
// out of descriptors: each one is refused or closed while a bystander keeps
// being served, and the broker's memory stays within its budget. Floods are
// bounded in count; what they wait for is bounded in time.
#include "bus_support.h"

#include <sys/resource.h>

#include <dirent.h>

#include <fstream>
#include <memory>

using namespace bustest;

namespace {

constexpr uint32_t kEchoTy = 0x70;    // answered by a real peer
constexpr uint32_t kSilentTy = 0x71;  // reaches raw peers that never read

class BusLimits : public ::testing::Test {
protected:
    explicit BusLimits(isc_broker_opts_t opts = {-1, 0, 0}, std::function<void()> before = {})
        : broker(opts, std::move(before)) {}
    void SetUp() override {
        broker.start();
        Pipe ready;
        PeerCfg cfg{"echo", {{kEchoTy, 0, 0, 0}}};
        echo = spawn_peer(cfg, ready);
        int32_t h;
        ASSERT_TRUE(ready.get(&h));
    }
    void TearDown() override { stop_peer(echo); }
    // A bystander's waited request to the echo peer, from a fresh process.
    int32_t bystander_asks() {
        return -run_child([] {
            const int32_t h = join_bus("bystander");
            if (h < 0) return -h;
            char buf[16];
            isc_msg_t msg{kEchoTy, 1, 0, 5, {}, const_cast<char *>("hello")};
            isc_msg_t rp{0, 0, 0, sizeof buf, {}, buf};
            isc_reqopt_t opt{10, 0, &rp};
            const int32_t rc = isc_send_request(h, &msg, &opt);
            return rc < 0 ? -rc : (rp.sz == 5 && std::memcmp(buf, "hello", 5) == 0 ? 0 : 99);
        });
    }
    // One-way requests of payload bytes to kSilentTy from a fresh process,
    // count of them; the results, in order. With reader_seen (the pipe a
    // subscribed peer reports through), each request that reached the bus's
    // subscribers waits until that peer has read it, so the peer never
    // falls behind however slowly it is scheduled.
    std::vector<int32_t> tell_silent(int count, size_t payload, const Pipe *reader_seen = nullptr) {
        Pipe out;
        EXPECT_EQ(
            run_child([&] {
                const int32_t h = join_bus("teller");
                CHILD_CHECK(h >= 0);
                std::vector<char> data(payload, 'x');
                for (int i = 0; i < count; ++i) {
                    isc_msg_t msg{kSilentTy, static_cast<uint32_t>(i),
                                  0,         static_cast<uint32_t>(payload),
                                  {},        data.data()};
                    const int32_t rc = isc_send_request(h, &msg, nullptr);
                    out.put(rc);
                    Seen s;
                    if (reader_seen != nullptr && (rc == 0 || rc == ISC_ERR_PARTIAL))
                        CHILD_CHECK(reader_seen->get(&s) && s.tid == static_cast<uint32_t>(i));
                }
                return 0;
            }),
            0);
        std::vector<int32_t> rc(static_cast<size_t>(count));
        for (int32_t &r : rc) EXPECT_TRUE(out.get(&r));
        return rc;
    }

    Broker broker;
    pid_t echo = -1;
};

TEST_F(BusLimits, OneProcessFillsOnlyItsShareOfWaitingRequests) {
    RawProc silent(broker.path(), kSilentTy);
    RawProc flooder(broker.path());
    ASSERT_GT(silent.proc, 0);
    ASSERT_GT(flooder.proc, 0);
    // Requests that want a reply within 1 s and never get one.
    const uint32_t n = 1024 + 16;
    const int32_t want_reply_1s = 1 << 1 | 1;
    for (uint32_t seq = 100; seq < 100 + n; ++seq)
        ASSERT_TRUE(flooder.call.put(raw_frame(5, seq, want_reply_1s, kSilentTy)));
    uint32_t busy = 0;
    for (uint32_t i = 0; i < n - 1024; ++i) {
        const std::vector<uint8_t> f = flooder.call.get();
        ASSERT_GE(f.size(), 36u);
        busy += f[3] == 2 && static_cast<int32_t>(word_at(f, 8)) == ISC_ERR_BUSY;
    }
    EXPECT_EQ(busy, n - 1024) << "the flooder was given more than its share";
    EXPECT_EQ(flooder.call.put(raw_frame(5, 5000, want_reply_1s, kEchoTy))
                  ? flooder.call.result(5000)
                  : 1,
              ISC_ERR_BUSY);
    EXPECT_EQ(bystander_asks(), 0);

    // A second after the wait plus the broker's margin the entries are
    // forgotten, each answered as timed out, and the flooder may ask again.
    uint32_t timed_out = 0;
    const double end = now_s() + 20;
    while (timed_out < 1024 && now_s() < end) {
        const std::vector<uint8_t> f = flooder.call.get(1);
        timed_out +=
            f.size() >= 36 && f[3] == 2 && static_cast<int32_t>(word_at(f, 8)) == ISC_ERR_TIMEOUT;
    }
    EXPECT_EQ(timed_out, 1024u);
    ASSERT_TRUE(flooder.call.put(raw_frame(5, 6000, want_reply_1s, kEchoTy)));
    const std::vector<uint8_t> reply = flooder.call.get();
    ASSERT_GE(reply.size(), 36u);
    EXPECT_EQ(reply[3], 7) << "no reply once the table had room again";
}

TEST_F(BusLimits, OneProcessRegistersOnlyAFewTimes) {
    std::vector<std::unique_ptr<RawConn>> regs;
    int registered = 0, busy = 0;
    for (uint32_t seq = 1; seq <= 12; ++seq) {
        regs.push_back(std::make_unique<RawConn>(broker.path()));
        const int32_t rc = regs.back()->register_proc(seq);
        registered += rc > 0;
        busy += rc == ISC_ERR_BUSY;
    }
    EXPECT_EQ(registered, 4);
    EXPECT_EQ(busy, 8);
    EXPECT_EQ(bystander_asks(), 0);
}

TEST_F(BusLimits, OneProcessOpensOnlyAFewHundredConnections) {
    std::vector<std::unique_ptr<RawConn>> conns;
    int listed = 0, busy = 0;
    for (uint32_t seq = 1; seq <= 300; ++seq) {
        conns.push_back(std::make_unique<RawConn>(broker.path()));
        ASSERT_TRUE(conns.back()->put(raw_frame(9, seq, 0, 0xDEAD)));
        const std::vector<uint8_t> f = conns.back()->get();
        ASSERT_GE(f.size(), 36u);
        listed += f[3] == 10;
        busy += f[3] == 2 && static_cast<int32_t>(word_at(f, 8)) == ISC_ERR_BUSY;
    }
    EXPECT_EQ(listed, 256);
    EXPECT_EQ(busy, 300 - 256);
    EXPECT_EQ(bystander_asks(), 0);
}

TEST_F(BusLimits, ASubscriberThatNeverReadsIsClosedAndTheSenderToldOfTheLoss) {
    RawProc deaf(broker.path(), kSilentTy);
    ASSERT_GT(deaf.proc, 0);
    Pipe seen;
    PeerCfg cfg{"reader", {{kSilentTy, 0, 0, 0}}, Answer::Echo, &seen};
    Pipe ready;
    pid_t reader = spawn_peer(cfg, ready);
    int32_t h;
    ASSERT_TRUE(ready.get(&h));

    // 128 KiB each: past what the kernel holds (a few MiB at most), the deaf
    // one's 8 MiB queue overflows within about 70 more. The reader reads
    // each before the next is sent, so it is never the one held back.
    const std::vector<int32_t> rc = tell_silent(200, 128 * 1024, &seen);
    const auto partial = std::find(rc.begin(), rc.end(), ISC_ERR_PARTIAL);
    ASSERT_NE(partial, rc.end()) << "a request that missed a subscriber was reported as delivered";
    EXPECT_TRUE(std::all_of(rc.begin(), partial, [](int32_t r) { return r == 0; }));
    EXPECT_TRUE(std::all_of(partial + 1, rc.end(), [](int32_t r) { return r == 0; }))
        << "the reader alone matches once the deaf one is gone";
    EXPECT_TRUE(deaf.serve.closed_by_broker(10)) << "the overflowing connection was left open";
    const isc_broker_stats_t st = broker.stats();
    EXPECT_EQ(st.overflows, 1u);
    EXPECT_EQ(bystander_asks(), 0);
    stop_peer(reader);
}

TEST_F(BusLimits, AReaderSlowerThanItsSenderIsKeptAndTheSenderHeldBack) {
    RawProc slow(broker.path(), kSilentTy);
    ASSERT_GT(slow.proc, 0);
    // 64 KiB requests, the subscriber reading one for every four sent (the
    // sender waits for each read): past what the kernel holds the sender's
    // share of the queue (1 MiB) fills, and from then on most are refused
    // while the reader goes on reading.
    const int count = 400;
    Pipe out, read_one;
    const pid_t teller = spawn([&] {
        const int32_t h = join_bus("teller");
        CHILD_CHECK(h >= 0);
        std::vector<char> data(64 * 1024, 'x');
        for (int i = 0; i < count; ++i) {
            int token;
            if (i % 4 == 0 && i != 0) CHILD_CHECK(read_one.get(&token));
            isc_msg_t msg{kSilentTy, 1, 0, static_cast<uint32_t>(data.size()), {}, data.data()};
            out.put(isc_send_request(h, &msg, nullptr));
        }
        return 0;
    });
    int delivered = 0, held = 0, other = 0;
    for (int i = 0; i < count; ++i) {
        int32_t rc = 1;
        ASSERT_TRUE(out.get(&rc));
        delivered += rc == 0;
        held += rc == ISC_ERR_BUSY;
        other += rc != 0 && rc != ISC_ERR_BUSY;
        if (i % 4 == 3) {
            ASSERT_FALSE(slow.serve.get().empty()) << "the reader lost its connection";
            read_one.put(1);
        }
    }
    EXPECT_EQ(wait_child(teller), 0);
    EXPECT_GT(held, 0) << "the sender was never held back";
    EXPECT_GT(delivered, count / 4);
    EXPECT_EQ(other, 0);
    const isc_broker_stats_t st = broker.stats();
    EXPECT_EQ(st.overflows, 0u);
    EXPECT_EQ(st.held_back, static_cast<uint64_t>(held));
    // Another sender has a share of its own: its request still gets through.
    Pipe sent;
    ASSERT_EQ(run_child([&] {
                  CHILD_CHECK(join_bus("other") >= 0);
                  isc_msg_t msg{kSilentTy, 2, 0, 5, {}, const_cast<char *>("hello")};
                  sent.put(isc_send_request(detail::g_isch, &msg, nullptr));
                  return 0;
              }),
              0);
    int32_t rc = 1;
    ASSERT_TRUE(sent.get(&rc));
    EXPECT_EQ(rc, 0);
    bool seen = false;
    for (std::vector<uint8_t> f; !seen && !(f = slow.serve.get()).empty();)
        seen = f.size() == 36 + 5 && std::memcmp(f.data() + 36, "hello", 5) == 0;
    EXPECT_TRUE(seen);
}

class BusSmallQueues : public BusLimits {
protected:
    BusSmallQueues() : BusLimits({-1, 0, 256 * 1024}) {}
};

TEST_F(BusSmallQueues, AnswersThatAreNeverReadFillTheQueueUntilTheConnectionCloses) {
    RawConn deaf(broker.path());
    // Listing nothing: 36-byte answers, each costing more than its bytes.
    const std::vector<uint8_t> list = raw_frame(9, 1, 0, 0xDEAD);
    const double end = now_s() + 30;
    while (now_s() < end &&
           (send(deaf.fd(), list.data(), list.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == 36 ||
            errno == EAGAIN)) {
    }
    EXPECT_TRUE(deaf.closed_by_broker(10));
    EXPECT_EQ(broker.stats().overflows, 1u);
    EXPECT_EQ(broker.stats().queued, 0u);
    EXPECT_EQ(bystander_asks(), 0);
}

class BusBudget : public BusLimits {
protected:
    static constexpr uint64_t kBudget = 2u << 20;
    BusBudget() : BusLimits({-1, kBudget, 0}) {}
};

TEST_F(BusBudget, SubscribersThatNeverReadShareOneBudget) {
    RawProc a(broker.path(), kSilentTy), b(broker.path(), kSilentTy), c(broker.path(), kSilentTy);
    ASSERT_TRUE(a.proc > 0 && b.proc > 0 && c.proc > 0);
    // Past the kernel's queue of 128 frames each would queue 2.7 MiB here.
    const std::vector<int32_t> rc = tell_silent(300, 16 * 1024);
    EXPECT_NE(std::find(rc.begin(), rc.end(), ISC_ERR_PARTIAL), rc.end());
    const isc_broker_stats_t st = broker.stats();
    EXPECT_LE(st.queued_peak, kBudget);
    EXPECT_GT(st.queued_peak, kBudget / 2) << "the flood never reached the budget";
    EXPECT_GE(st.overflows, 1u);
    int closed = 0;
    for (const RawProc *p : {&a, &b, &c}) closed += p->serve.closed_by_broker(2);
    EXPECT_EQ(static_cast<uint64_t>(closed), st.overflows);
    EXPECT_EQ(bystander_asks(), 0);
}

// Descriptors the broker's process holds open.
int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own descriptor
}

// CPU seconds the process pid has used.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class BusFewDescriptors : public BusLimits {
protected:
    // Room for the broker's own descriptors and about a dozen connections.
    BusFewDescriptors()
        : BusLimits({-1, 0, 0}, [] {
              const rlim_t n = static_cast<rlim_t>(open_fds() + 16);
              const rlimit lim{n, n};
              setrlimit(RLIMIT_NOFILE, &lim);
          }) {}
};

TEST_F(BusFewDescriptors, RunningOutOfDescriptorsNeitherSpinsNorHangs) {
    std::vector<std::unique_ptr<RawConn>> hogs;
    for (int i = 0; i < 40; ++i) hogs.push_back(std::make_unique<RawConn>(broker.path()));
    // The broker refuses what it cannot hold by closing it...
    int refused = 0;
    for (const auto &h : hogs) refused += h->fd() < 0 || h->closed_by_broker(0.2);
    EXPECT_GT(refused, 0);
    EXPECT_GT(broker.stats().peers_refused, 0u);
    // ...and rests while everything stays open.
    const double cpu0 = cpu_seconds(broker.pid());
    usleep(1000 * 1000);
    EXPECT_LT(cpu_seconds(broker.pid()) - cpu0, 0.3) << "the broker spins at its descriptor limit";
    // A client trying meanwhile fails at once instead of hanging.
    const double t0 = now_s();
    EXPECT_NE(bystander_asks(), 0);
    EXPECT_LT(now_s() - t0, 7.0);
    hogs.clear();
    usleep(200 * 1000);
    EXPECT_EQ(bystander_asks(), 0);
}

TEST(BusConnect, ABrokerThatNeverAcceptsCostsACallerItsDeadlineOnly) {
    Broker place;  // only for its private directory and ISC_SOCKET
    const std::string dir = place.dir() + "/isc";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    int stuck = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", place.path().c_str());
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(stuck, 0), 0);
    std::vector<int> backlog;
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            break;
        }
        backlog.push_back(fd);
    }
    const double t0 = now_s();
    EXPECT_EQ(-run_child(
                  [] {
                      isc_host_set_broker_wait(1000);
                      return -join_bus("patient");
                  },
                  30),
              ISC_ERR_TIMEOUT);
    EXPECT_GE(now_s() - t0, 0.9);
    EXPECT_LT(now_s() - t0, 6.0);
    for (int fd : backlog) close(fd);
    close(stuck);
    unlink(place.path().c_str());
}

}  // namespace
