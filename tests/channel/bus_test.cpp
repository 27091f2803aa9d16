// The host message bus between real processes: routing by type and object
// id, listing, replies and their size limit, peers that die or stay silent,
// a broker restarted under its clients, and frames that break the rules sent
// straight to the broker's socket.
#include "bus_support.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace bustest;

namespace {

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { broker.start(); }
    void TearDown() override {
        for (pid_t p : peers) stop_peer(p);
    }
    // Starts a peer and waits until it has subscribed.
    void peer(PeerCfg cfg) {
        Pipe ready;
        cfg.seen = &seen;
        peers.push_back(spawn_peer(cfg, ready));
        int32_t h;
        ASSERT_TRUE(ready.get(&h)) << "peer " << cfg.name << " did not come up";
    }
    // A waited request from a fresh child; its result and the reply.
    struct Outcome {
        int32_t rc;
        uint32_t sz, cop;
        char head[8];
        double secs;
    };
    Outcome ask(uint32_t ty, uint32_t oid, uint32_t wait_s, uint32_t room,
                const char *payload = "question") {
        Pipe out;
        int rc = run_child([&] {
            const int32_t h = join_bus("asker");
            CHILD_CHECK(h >= 0);
            isc_msg_t msg{ty, 0x77,
                          5,  static_cast<uint32_t>(std::strlen(payload)),
                          {}, const_cast<char *>(payload)};
            char buf[64] = {};
            isc_msg_t rp{0, 0, 99, room, {}, buf};
            isc_reqopt_t opt{wait_s, oid, &rp};
            const double t0 = now_s();
            Outcome o{isc_send_request(h, &msg, &opt), rp.sz, rp.cop, {}, 0};
            o.secs = now_s() - t0;
            std::memcpy(o.head, buf, sizeof o.head);
            out.put(o);
            return 0;
        });
        EXPECT_EQ(rc, 0);
        Outcome o{};
        EXPECT_TRUE(out.get(&o));
        return o;
    }
    // A waited request of a 4-byte payload from a fresh child that serves
    // its own connection as well, so that each answer after the one that
    // ends the wait reaches its reply callback and is written to late; the
    // child stays on the bus for linger_s after the wait. The request's
    // result and the size of the answer that ended the wait.
    struct Served {
        int32_t rc;
        uint32_t sz;
    };
    Served ask_serving(Pipe &late, uint32_t ty, uint32_t tid, const char *payload, uint32_t wait_s,
                       unsigned linger_s) {
        Pipe out;
        EXPECT_EQ(run_child([&] {
                      detail::g_peer.seen = &late;
                      const int32_t h = join_bus("asker");
                      CHILD_CHECK(h >= 0 && serve_in_background());
                      char buf[8];
                      isc_msg_t msg{ty, tid, 4, 4, {}, const_cast<char *>(payload)};
                      isc_msg_t rp{0, 0, 0, sizeof buf, {}, buf};
                      isc_reqopt_t opt{wait_s, 0, &rp};
                      out.put(Served{isc_send_request(h, &msg, &opt), rp.sz});
                      sleep(linger_s);  // later answers arrive meanwhile, on the serving thread
                      return 0;
                  }),
                  0);
        Served r{};
        EXPECT_TRUE(out.get(&r));
        return r;
    }
    // A one-way request from a fresh child; its result.
    int32_t tell(uint32_t ty, uint32_t oid) {
        return run_child([&] {
            const int32_t h = join_bus("teller");
            if (h < 0) return 100;
            isc_msg_t msg{ty, 1, 0, 4, {}, const_cast<char *>("note")};
            isc_reqopt_t opt{0, oid, nullptr};
            return -isc_send_request(h, &msg, &opt);
        });
    }
    std::vector<uint32_t> seen_types(size_t n) {
        std::vector<uint32_t> v;
        Seen s;
        while (v.size() < n && seen.get(&s, 10)) v.push_back(s.ty);
        return v;
    }

    Broker broker;
    Pipe seen;
    std::vector<pid_t> peers;
};

TEST_F(BusTest, RegisterFailsAtOnceWithoutBroker) {
    broker.stop();
    const double t0 = now_s();
    EXPECT_EQ(run_child([] { return -join_bus("alone"); }), -ISC_ERR_NOBROKER);
    EXPECT_LT(now_s() - t0, 5.0);
}

// The send hooks stand in for the broker: what a process sends reaches
// them without a registration, after the checks a real send makes, and
// their answer is the caller's; without them the broker is used again.
int32_t g_hooked = 0;
int32_t hook_request(void *ctx, int32_t, isc_msg_t *msg, const isc_reqopt_t *opt) {
    ++g_hooked;
    if (opt != nullptr && opt->rpdesc != nullptr) opt->rpdesc->sz = 0;
    return msg->ty == 9 ? ISC_ERR_BUSY : *static_cast<int32_t *>(ctx);
}
int32_t hook_reply(void *, int32_t, isc_msg_t *, int32_t reqh) { return reqh; }

TEST(BusHooks, SendHooksStandInForTheBroker) {
    EXPECT_EQ(run_child([] {
                  int32_t answer = 0;
                  const isc_host_send_hooks_t hooks = {hook_request, hook_reply, &answer};
                  isc_host_set_send_hooks(&hooks);
                  char payload[8] = "x";
                  isc_msg_t msg{1, 0, 0, sizeof payload, {}, payload};
                  CHILD_CHECK(isc_send_request(0, &msg, nullptr) == 0);
                  msg.ty = 9;
                  CHILD_CHECK(isc_send_request(0, &msg, nullptr) == ISC_ERR_BUSY);
                  CHILD_CHECK(isc_send_reply(0, &msg, 7) == 7);
                  msg.sz = 200 * 1024;  // refused before the hook, as by the broker
                  CHILD_CHECK(isc_send_request(0, &msg, nullptr) == ISC_ERR_TOOBIG);
                  CHILD_CHECK(g_hooked == 2);
                  isc_host_set_send_hooks(nullptr);
                  msg.sz = sizeof payload;
                  CHILD_CHECK(isc_send_request(0, &msg, nullptr) == ISC_ERR_NOTREG);
                  return 0;
              }),
              0);
}

TEST_F(BusTest, RoutesByTypeAndObjectId) {
    // Peers tell which of them got a request through the message type they
    // subscribed: each subscribes its own type besides the shared 0x50.
    peer({"one", {{0x50, 0x13, 1, 1}, {0x61, 0, 0, 0}}});
    peer({"range", {{0x50, 3, 5, 2}, {0x62, 0, 0, 0}}});
    peer({"nine", {{0x50, 3, 9, 9}, {0x50, 3, 9, 9}}});
    peer({"other", {{0x51, 0, 3, 3}}});

    struct Case {
        uint32_t oid;
        size_t reached;
        int32_t rc;
    } cases[] = {{0, 3, 0}, {1, 1, 0}, {3, 1, 0}, {5, 1, 0}, {9, 1, 0}, {7, 0, ISC_ERR_NOPEER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oid);
        EXPECT_EQ(-tell(0x50, c.oid), c.rc);
        EXPECT_EQ(seen_types(c.reached).size(), c.reached);
        Seen extra;
        EXPECT_FALSE(seen.get(&extra, 0.2)) << "a request reached a peer it was not for";
    }
    EXPECT_EQ(-tell(0x99, 0), ISC_ERR_NOPEER);
}

TEST_F(BusTest, ListsSubscribersWithTheirIdentity) {
    peer({"lister", {{0x01, 0x213, 0x10000101, 0x10000101}, {0x04, 0x213, 7, 7}}});
    isc_subinfo_t subs[4];
    ASSERT_EQ(isc_list_subscribers(0x01, subs, 4), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(subs[0].ident), "lister");
    EXPECT_EQ(subs[0].pid, peers[0]);
    EXPECT_EQ(subs[0].flg, 0x213u);
    EXPECT_EQ(subs[0].id1, 0x10000101u);
    EXPECT_EQ(isc_list_subscribers(0, subs, 4), 2);
    EXPECT_EQ(isc_list_subscribers(0x02, subs, 4), 0);
}

// One answer of the broker holds about 1,700 entries: a caller that asks for
// more is refused rather than handed zeros in their place.
TEST_F(BusTest, ListingLongerThanOneAnswerIsRefusedNotPadded) {
    constexpr uint32_t kPerPeer = 256, kPeers = 7;
    for (uint32_t p = 0; p < kPeers; ++p) {
        PeerCfg cfg{"many", {}};
        for (uint32_t i = 1; i <= kPerPeer; ++i)
            cfg.ents.push_back({0x61, 0, p << 16 | i, p << 16 | i});
        peer(cfg);
    }
    std::vector<isc_subinfo_t> all(kPeers * kPerPeer);
    EXPECT_EQ(isc_list_subscribers(0x61, all.data(), static_cast<uint32_t>(all.size())),
              ISC_ERR_TOOBIG);
    isc_subinfo_t few[4] = {};
    EXPECT_EQ(isc_list_subscribers(0x61, few, 4), static_cast<int32_t>(kPeers * kPerPeer));
    for (const isc_subinfo_t &s : few) EXPECT_NE(s.pid, 0);
}

TEST_F(BusTest, WaitedReplyLandsInTheBufferUpToItsRoom) {
    peer({"echo", {{0x42, 0, 0, 0}}});
    Outcome full = ask(0x42, 0, 10, 64);
    EXPECT_EQ(full.rc, 0);
    EXPECT_EQ(full.sz, 8u);
    EXPECT_EQ(full.cop, 0u);
    EXPECT_EQ(std::string(full.head, 8), "question");

    Outcome cut = ask(0x42, 0, 10, 3);
    EXPECT_EQ(cut.rc, 0);
    EXPECT_EQ(cut.sz, 3u);
    EXPECT_EQ(std::string(cut.head, 3), "que");
    EXPECT_EQ(cut.head[3], '\0');

    Seen s;
    ASSERT_TRUE(seen.get(&s));
    EXPECT_EQ(s.cop, 5u);
    EXPECT_EQ(s.tid, 0x77u);
    EXPECT_GE(s.reqh, 0);
}

TEST_F(BusTest, SenderLearnsQuicklyThatItsPeerDiedOrIsAbsent) {
    peer({"doomed", {{0x43, 0, 0, 0}}, Answer::Die});
    Outcome gone = ask(0x43, 0, 30, 8);
    EXPECT_EQ(gone.rc, ISC_ERR_PEERGONE);
    EXPECT_LT(gone.secs, 5.0);

    Outcome absent = ask(0x43, 0, 30, 8);
    EXPECT_EQ(absent.rc, ISC_ERR_NOPEER);
    EXPECT_LT(absent.secs, 5.0);
}

TEST_F(BusTest, SilentPeerTimesOutAfterTheWait) {
    peer({"mute", {{0x44, 0, 0, 0}}, Answer::Silent});
    Outcome o = ask(0x44, 0, 1, 8);
    EXPECT_EQ(o.rc, ISC_ERR_TIMEOUT);
    EXPECT_GE(o.secs, 0.9);
    EXPECT_LT(o.secs, 10.0);
}

TEST_F(BusTest, ReplyAfterTheWaitReachesTheSendersReplyCallback) {
    peer({"slow", {{0x47, 0, 0, 0}}, Answer::Late});
    Pipe late;
    EXPECT_EQ(ask_serving(late, 0x47, 0x99, "late", 1, 3).rc, ISC_ERR_TIMEOUT);
    Seen s;
    ASSERT_TRUE(late.get(&s, 1));
    EXPECT_EQ(s.late, 1);
    EXPECT_EQ(s.tid, 0x99u);
    EXPECT_EQ(s.sz, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s.head), 4), "late");
}

// A request to object id 0 reaches every subscriber of its type: the first
// answer ends the wait, and each of the others reaches the sender's reply
// callback, none lost and none counted late.
TEST_F(BusTest, EveryAnswerToARequestThatReachedSeveralComesBack) {
    for (const char *name : {"first", "second", "third"}) peer({name, {{0x48, 0x213, 7, 7}}});
    Pipe late;
    const Served first = ask_serving(late, 0x48, 0x5a, "all?", 10, 1);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.sz, 4u);
    for (int i = 0; i < 2; ++i) {
        Seen s;
        ASSERT_TRUE(late.get(&s, 1)) << "answer " << i + 2 << " of 3 was lost";
        EXPECT_EQ(s.late, 1);
        EXPECT_EQ(s.tid, 0x5au);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(s.head), 4), "all?");
    }
    Seen extra;
    EXPECT_FALSE(late.get(&extra, 0.2));
    EXPECT_EQ(seen_types(3).size(), 3u);
    EXPECT_EQ(broker.stats().late, 0u);
}

TEST_F(BusTest, ClientsComeBackAfterTheBrokerRestarts) {
    peer({"survivor", {{0x45, 0, 0, 0}}});
    broker.stop();
    broker.start();
    // The peer's loop retries once a second; give it a generous while.
    Outcome o{};
    for (int i = 0; i < 60; ++i) {
        o = ask(0x45, 0, 10, 64);
        if (o.rc != ISC_ERR_NOPEER) break;
        usleep(250 * 1000);
    }
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(std::string(o.head, 8), "question");
}

TEST_F(BusTest, SenderNoticesTheBrokerGoneAndReconnectsOnItsNextCall) {
    peer({"target", {{0x46, 0, 0, 0}}});
    Pipe to_child, to_parent;
    pid_t sender = spawn([&] {
        const int32_t h = join_bus("sender");
        CHILD_CHECK(h >= 0);
        isc_msg_t msg{0x46, 1, 0, 0, {}, nullptr};
        CHILD_CHECK(isc_send_request(h, &msg, nullptr) == 0);
        to_parent.put(1);
        int step;
        CHILD_CHECK(to_child.get(&step, 60) && step == 2);  // broker down
        CHILD_CHECK(isc_send_request(h, &msg, nullptr) == ISC_ERR_NOBROKER);
        to_parent.put(3);
        CHILD_CHECK(to_child.get(&step, 60) && step == 4);  // broker up again
        int32_t rc = ISC_ERR_NOPEER;
        for (int i = 0; i < 60 && rc == ISC_ERR_NOPEER; ++i) {
            rc = isc_send_request(h, &msg, nullptr);
            if (rc == ISC_ERR_NOPEER) usleep(250 * 1000);  // the target is still coming back
        }
        CHILD_CHECK(rc == 0);
        return 0;
    });
    int step;
    ASSERT_TRUE(to_parent.get(&step));
    broker.stop();
    to_child.put(2);
    ASSERT_TRUE(to_parent.get(&step));
    broker.start();
    to_child.put(4);
    EXPECT_EQ(wait_child(sender), 0);
}

std::vector<uint8_t> frame(uint8_t kind, uint32_t seq, int32_t arg, uint32_t sz_word,
                           size_t payload) {
    return raw_frame(kind, seq, arg, 0x50, 0, payload, sz_word);
}

TEST_F(BusTest, MalformedFramesAreRefusedAndCounted) {
    peer({"bystander", {{0x50, 0, 0, 0}}});
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int32_t status;
    };
    auto bad = [](std::vector<uint8_t> f, size_t off, uint8_t v) {
        f[off] = v;
        return f;
    };
    const std::vector<uint8_t> request = frame(5, 11, 1, 4, 4);
    std::vector<Case> cases = {
        {"shorter than a header", {0x49, 0x53, 1, 5, 0, 0, 0, 12}, ISC_ERR_REFUSED},
        {"wrong magic", bad(request, 0, 0x50), ISC_ERR_REFUSED},
        {"wrong version", bad(request, 2, 2), ISC_ERR_REFUSED},
        {"kind 0", bad(request, 3, 0), ISC_ERR_REFUSED},
        {"unknown kind", bad(request, 3, 99), ISC_ERR_REFUSED},
        {"size word beyond the frame", frame(5, 12, 1, 400, 4), ISC_ERR_REFUSED},
        {"size word short of the frame", frame(5, 13, 1, 2, 4), ISC_ERR_REFUSED},
        {"size beyond the limit", frame(5, 14, 1, 0x7FFFFFFF, 0), ISC_ERR_REFUSED},
        {"request before registering", request, ISC_ERR_REFUSED},
        {"reply from an unregistered sender", frame(7, 15, 1, 0, 0), ISC_ERR_REFUSED},
        {"broker's own answer kind", frame(2, 16, 0, 0, 0), ISC_ERR_REFUSED},
        {"register with a short identity", frame(1, 17, 0, 10, 10), ISC_ERR_REFUSED},
        {"attach to another process", frame(3, 18, 1, 0, 0), ISC_ERR_NOTREG},
    };
    const isc_broker_stats_t before = broker.stats();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawConn raw(broker.path());
        ASSERT_GE(raw.fd(), 0);
        ASSERT_TRUE(raw.put(c.bytes));
        EXPECT_EQ(raw.result(c.bytes.size() >= 8 ? c.bytes[7] : 0), c.status);
    }
    const isc_broker_stats_t after = broker.stats();
    EXPECT_EQ(after.refused - before.refused, cases.size());
    EXPECT_EQ(after.frames, before.frames) << "refused frames counted as accepted";
    // The registered peer is still served.
    EXPECT_EQ(ask(0x50, 0, 10, 64).rc, 0);
}

TEST_F(BusTest, EmptyFrameIsRefusedWhileItsConnectionStays) {
    RawProc p(broker.path());
    ASSERT_GT(p.proc, 0);
    const isc_broker_stats_t before = broker.stats();
    for (const RawConn *c : {&p.serve, &p.call}) {
        ASSERT_EQ(send(c->fd(), "", 0, 0), 0);
        EXPECT_EQ(c->result(0), ISC_ERR_REFUSED);
    }
    const isc_broker_stats_t after = broker.stats();
    EXPECT_EQ(after.refused - before.refused, 2u);
    EXPECT_EQ(after.processes, before.processes) << "the empty frame took the process off the bus";
    EXPECT_EQ(p.call.subscribe(0x48, 9), 0);
}

TEST_F(BusTest, ReplyWithoutPayloadCarriesItsNegativeSize) {
    peer({"strict", {{0x49, 0, 0, 0}}, Answer::Mismatch});
    Outcome o = ask(0x49, 0, 30, 64);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.sz, 0xFFFFFFFFu);
    EXPECT_LT(o.secs, 5.0) << "the sender waited out its time-out";
    // A positive size with no data to carry it is still refused.
    EXPECT_EQ(run_child([] {
                  const int32_t h = join_bus("liar");
                  isc_msg_t r{0x49, 0, 0, 4, {}, nullptr};
                  return h >= 0 ? -isc_send_reply(h, &r, 1) : 100;
              }),
              -ISC_ERR_ARGS);
}

TEST_F(BusTest, OfBrokersStartedAtOnceExactlyOneListens) {
    broker.stop();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Pipe go, results;
        std::vector<pid_t> kids;
        for (int i = 0; i < 6; ++i) {
            kids.push_back(spawn([&] {
                int unused;
                go.get(&unused, 30);
                isc_broker_t *b = isc_broker_start(broker.path().c_str(), -1);
                results.put(b != nullptr ? 0 : errno);
                sleep(1);  // everyone has tried before the winner stops
                isc_broker_stop(b);
                return 0;
            }));
        }
        for (size_t i = 0; i < kids.size(); ++i) go.put(1);
        int listening = 0;
        for (size_t i = 0; i < kids.size(); ++i) {
            int err = -1;
            ASSERT_TRUE(results.get(&err));
            if (err == 0)
                ++listening;
            else
                EXPECT_EQ(err, EEXIST);
        }
        EXPECT_EQ(listening, 1);
        for (pid_t k : kids) EXPECT_EQ(wait_child(k), 0);
        struct stat st;
        EXPECT_NE(lstat(broker.path().c_str(), &st), 0) << "the socket outlived its broker";
        EXPECT_NE(lstat((broker.path() + ".lock").c_str(), &st), 0);
    }
}

TEST_F(BusTest, StoppingLeavesASocketThatIsNoLongerItsOwn) {
    // Someone removed the broker's socket and another one took the name.
    ASSERT_EQ(unlink(broker.path().c_str()), 0);
    int other = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", broker.path().c_str());
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    broker.stop();
    struct stat st;
    EXPECT_EQ(lstat(broker.path().c_str(), &st), 0)
        << "the broker removed a socket it did not bind";
    close(other);
    unlink(broker.path().c_str());
}

TEST_F(BusTest, BrokerRefusesADirectoryOthersMayEnter) {
    const std::string dir = broker.dir() + "/open";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(isc_broker_start((dir + "/isc.sock").c_str(), -1), nullptr);
    EXPECT_EQ(errno, EPERM);
    // A second broker on a live socket is refused too.
    EXPECT_EQ(isc_broker_start(broker.path().c_str(), -1), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // An empty name would be an abstract socket, open to everyone.
    EXPECT_EQ(isc_broker_start("", -1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    rmdir(dir.c_str());
}

}  // namespace
