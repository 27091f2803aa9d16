// The requester: the data handler's checks in their order and its
// begin/end bookkeeping, called directly with built messages, and
// rasod_request_od's wait with its time-out rules, while a thread stands in
// for the serving thread. The rules are about seconds, so the waiting cases
// take four to six seconds each. Each case runs in a child of its own.
#include "od_support.h"

#include "channel/channel.h"
#include "channel_records.h"
#include "od/od.h"
#include "platform/debug.h"

#include <tvo/host_control.h>

#include <mutex>
#include <thread>

using namespace odtest;
using namespace ruved::detail;
using namespace channeltest;

namespace {

// What the client callback saw, kept in the child.
struct Seen {
    uint32_t len, did, att;
    std::string name;
};
// The callback runs on the waiting thread (local meta records) and on the
// thread standing in for the serving thread.
std::mutex g_seen_lock;
std::vector<Seen> g_seen;
int32_t g_refuse_att = -1;  // the callback refuses messages of this att

int32_t client_cb(void *, const rasod_cbinfo *info) {
    std::lock_guard<std::mutex> g(g_seen_lock);
    const auto *dh = reinterpret_cast<const uint8_t *>(info->hdr);
    Seen s{info->len, info->did, dh[offsetof(rasod_dhdr, att)], {}};
    if (s.att <= RASOD_ATT_DID_BEGIN)
        s.name.assign(reinterpret_cast<const char *>(dh + 92),
                      strnlen(reinterpret_cast<const char *>(dh + 92), 10));
    g_seen.push_back(s);
    return static_cast<int32_t>(s.att) == g_refuse_att ? 1 : 0;
}

const rasod_regrec kProd = regrec("prod", "u1", 1, 175);
const rasod_regrec kOther = regrec("prod", "u2", 1, 175);

int32_t register_requester() {
    rasod_regrec r = regrec("oddump", "12", 0, 300);
    r.client_cb = client_cb;
    return rasod_register(&r);
}

bool deliver(OdMsg m) { return rasod_recv_data(m.msg()); }

std::string captured(const std::function<void()> &fn) {
    StdoutCapture cap;
    fn();
    return cap.text();
}

TEST(RequesterData, ChecksComeInOrderAndRefusedMessagesReachNoCallback) {
    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(register_requester() == 0);
                  OdMsg shortm = od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DATA, 0);
                  shortm.buf.resize(151);
                  shortm.hdr.sz = 151;
                  CHILD_CHECK(!deliver(shortm));
                  OdMsg mismatch = od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DATA, 8);  // sz 160 ...
                  put32(mismatch.buf.data() + 60 + offsetof(rasod_dhdr, dsz4), 4);   // ... says 156
                  CHILD_CHECK(!deliver(mismatch));
                  OdMsg magic = od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_BEGIN, 20);
                  magic.buf[61] = 0x13;
                  CHILD_CHECK(deliver(magic));
                  OdMsg nomid =
                      od_msg(RASOD_DATA, regrec("prod", "u1", 1, 0), 1, RASOD_ATT_DID_BEGIN, 20);
                  CHILD_CHECK(deliver(nomid));
                  // A size error outranks a bad header.
                  OdMsg both = od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DATA, 8);
                  both.buf[60] = 2;
                  both.hdr.sz = 156;
                  CHILD_CHECK(!deliver(both));
                  CHILD_CHECK(g_seen.empty());
                  CHILD_CHECK(rasod_wait_tid() == 0);
                  return 0;
              }),
              0);
}

TEST(RequesterData, NoRequesterNoCallback) {
    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_BEGIN, 20)));
                  CHILD_CHECK(rasod_wait_tid() == 0);
                  return 0;
              }),
              0);
}

TEST(RequesterData, BookkeepingOfBeginsDataAndEnds) {
    EXPECT_EQ(
        run_child([] {
            CHILD_CHECK(register_requester() == 0);
            set_dbg_level(7);
            // A good data id, a second producer with the same did.
            CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_BEGIN, 20)));
            CHILD_CHECK(deliver(od_msg(RASOD_DATA, kOther, 1, RASOD_ATT_DID_BEGIN, 20)));
            CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DATA, 5)));
            CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_END, 0)));
            CHILD_CHECK(rasod_wait_tid() == 1);  // kOther's is still open
            const std::string twice = captured([] {
                CHILD_CHECK(deliver(od_msg(RASOD_DATA, kOther, 1, RASOD_ATT_DID_BEGIN, 20)));
            });
            CHILD_CHECK(twice.find("Fail:mid=175 did=1h BEGIN rcvd") != std::string::npos);
            CHILD_CHECK(deliver(od_msg(RASOD_DATA, kOther, 1, RASOD_ATT_DID_END, 0)));
            CHILD_CHECK(rasod_wait_tid() == 0);
            const std::string after_end = captured(
                [] { CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DATA, 5))); });
            CHILD_CHECK(after_end.find("BEGIN not rcvd or already recv END") != std::string::npos);
            CHILD_CHECK(g_seen.size() == 7);  // every accepted message reached the callback
            CHILD_CHECK(g_seen[2].len == 152 - 60 + 8 && g_seen[2].did == 1);
            // Data before its begin: reaches the callback, stays pending.
            CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 2, RASOD_ATT_DATA, 5)));
            CHILD_CHECK(g_seen.size() == 8);
            CHILD_CHECK(rasod_wait_tid() == 1);
            return 0;
        }),
        0);
}

TEST(RequesterData, MetaFromAProducerAndARefusingCallbackLeaveTheEntryPending) {
    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(register_requester() == 0);
                  CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 0, RASOD_ATT_META_BEGIN, 20)));
                  CHILD_CHECK(rasod_wait_tid() == 1);  // pending for ever
                  return 0;
              }),
              0);
    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(register_requester() == 0);
                  g_refuse_att = RASOD_ATT_DID_END;
                  CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 4, RASOD_ATT_DID_BEGIN, 20)));
                  CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 4, RASOD_ATT_DID_END, 0)));
                  CHILD_CHECK(rasod_wait_tid() == 1);  // the refused end was not recorded
                  return 0;
              }),
              0);
}

TEST(RequesterData, The1025thDataIdFindsNoEntry) {
    EXPECT_EQ(
        run_child([] {
            CHILD_CHECK(register_requester() == 0);
            for (uint32_t did = 0; did < 1024; ++did) {
                CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, did, RASOD_ATT_DID_BEGIN, 20)));
                CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, did, RASOD_ATT_DID_END, 0)));
            }
            set_dbg_level(7);
            const std::string out = captured([] {
                CHILD_CHECK(deliver(od_msg(RASOD_DATA, kProd, 5000, RASOD_ATT_DID_BEGIN, 20)));
            });
            CHILD_CHECK(out.find("Fail:find/get tid  produ1:i1 mid=175 did=1388h") !=
                        std::string::npos);
            CHILD_CHECK(rasod_wait_tid() == 0);
            return 0;
        }),
        0);
}

// Runs rasod_request_od with time-out to while feed plays the serving
// thread; the result and the seconds it took.
struct Outcome {
    int32_t rc;
    double secs;
};
Outcome request(int32_t to, const std::function<void()> &feed) {
    const rasod_req req = dump_req(RASOD_FLG_ANYSVR | RASOD_FLG_ANYMID, nullptr, 0, 7, to);
    std::thread t(feed);
    const double t0 = now_s();
    const int32_t rc = rasod_request_od(0, &req);
    const double secs = now_s() - t0;
    t.join();
    return {rc, secs};
}

// The requester registered on a bus of its own, where no producer takes
// the request: what arrives is what the thread standing in for the serving
// thread delivers.
class RequesterWait : public ::testing::Test {
protected:
    void SetUp() override { broker.start(); }
    Broker broker;
};

TEST_F(RequesterWait, OneSecondCompletesAtTheFirstLookWhenNothingIsPending) {
    Pipe out;
    EXPECT_EQ(
        run_child([&] {
            tvo_host_reset_all();
            CHILD_CHECK(register_requester() == 0);
            const Outcome o = request(1, [] {
                usleep(500 * 1000);  // once the request has cleared the table
                deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_BEGIN, 20));
                usleep(500 * 1000);
                deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_END, 0));
            });
            out.put(o);
            CHILD_CHECK(g_seen.size() == 4);
            CHILD_CHECK(g_seen.front().name == "RASOD_MB" && g_seen.front().len == 112 &&
                        g_seen.front().did == 0);
            CHILD_CHECK(g_seen.back().name == "RASOD_ME" &&
                        g_seen.back().att == RASOD_ATT_META_END);
            tvo_rasevt_entry e{};
            CHILD_CHECK(tvo_host_rasevt_count() == 2);
            CHILD_CHECK(tvo_host_rasevt_get(0, &e) == 0);
            CHILD_CHECK(std::string(e.text) == "RASOD start oddump12:i0 mid=300 cause 7");
            CHILD_CHECK(e.evid == 0x1041002c && std::string(e.function) == "rasod_request_od");
            CHILD_CHECK(tvo_host_rasevt_get(1, &e) == 0);
            CHILD_CHECK(std::string(e.text) == "RASOD complete oddump12:i0 mid=300 cause 7");
            return 0;
        }),
        0);
    Outcome o{};
    ASSERT_TRUE(out.get(&o, 1));
    EXPECT_EQ(o.rc, 0);
    EXPECT_GE(o.secs, 4.0);
    EXPECT_LT(o.secs, 4.9);
}

TEST_F(RequesterWait, OneSecondWithAnEntryPendingEndsInTheTimeOutAtTheSecondLook) {
    Pipe out;
    EXPECT_EQ(run_child([&] {
                  CHILD_CHECK(register_requester() == 0);
                  // The end comes between the two looks: the last look times out anyway.
                  const Outcome o = request(1, [] {
                      usleep(500 * 1000);
                      deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_BEGIN, 20));
                      usleep(4000 * 1000);
                      deliver(od_msg(RASOD_DATA, kProd, 1, RASOD_ATT_DID_END, 0));
                  });
                  out.put(o);
                  tvo_rasevt_entry e{};
                  CHILD_CHECK(tvo_host_rasevt_get(tvo_host_rasevt_count() - 1, &e) == 0);
                  CHILD_CHECK(std::string(e.text) == "OD request timeout=1");
                  return 0;
              }),
              0);
    Outcome o{};
    ASSERT_TRUE(out.get(&o, 1));
    EXPECT_EQ(o.rc, -1);
    EXPECT_GE(o.secs, 5.0);
    EXPECT_LT(o.secs, 5.9);
}

TEST_F(RequesterWait, ZeroTimesOutEvenWhenEverythingEnded) {
    Pipe out;
    EXPECT_EQ(run_child([&] {
                  CHILD_CHECK(register_requester() == 0);
                  out.put(request(0, [] {}));
                  return 0;
              }),
              0);
    Outcome o{};
    ASSERT_TRUE(out.get(&o, 1));
    EXPECT_EQ(o.rc, -1);
    EXPECT_LT(o.secs, 4.9);
}

// Without a bus the request cannot leave the process: -1 at once, after
// the meta begin, with the reason in the event log.
TEST(RequesterUnsent, ARequestThatCannotBeSentFailsAtOnce) {
    Broker none;  // names a private socket that nothing listens on
    Pipe out;
    EXPECT_EQ(run_child([&] {
                  tvo_host_reset_all();
                  CHILD_CHECK(register_requester() == 0);
                  CHILD_CHECK(slot_record(0).isch < 0);  // held back
                  out.put(request(3, [] {}));
                  CHILD_CHECK(g_seen.size() == 1 && g_seen[0].name == "RASOD_MB");
                  tvo_rasevt_entry e{};
                  CHILD_CHECK(tvo_host_rasevt_count() == 2);
                  CHILD_CHECK(tvo_host_rasevt_get(1, &e) == 0);
                  CHILD_CHECK(std::string(e.text) == "OD request not sent rc=-2");
                  return 0;
              }),
              0);
    Outcome o{};
    ASSERT_TRUE(out.get(&o, 1));
    EXPECT_EQ(o.rc, -1);
    EXPECT_LT(o.secs, 1.0);
}

TEST_F(RequesterWait, RefusalsAndBadHandles) {
    EXPECT_EQ(run_child([] {
                  const rasod_req req = dump_req(0, nullptr, 0, 0, 3);
                  CHILD_CHECK(rasod_request_od(31, &req) == -1);
                  CHILD_CHECK(rasod_request_od(0, &req) == -1);  // nothing registered
                  rasod_regrec prod = regrec("prod", "u1", 1, 175);
                  prod.server_cb = [](void *, const rasod_req *) { return 0; };
                  CHILD_CHECK(rasod_register(&prod) == 0);
                  CHILD_CHECK(rasod_request_od(0, &req) == -1);  // a producer, not a requester
                  CHILD_CHECK(register_requester() == 1);
                  g_refuse_att = RASOD_ATT_META_BEGIN;
                  const double t0 = now_s();
                  CHILD_CHECK(rasod_request_od(1, &req) == -1);  // refused meta begin: nothing sent
                  CHILD_CHECK(now_s() - t0 < 1);
                  return 0;
              }),
              0);
}

}  // namespace
