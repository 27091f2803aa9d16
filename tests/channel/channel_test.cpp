// The RAS channel over a real broker: held-back registrations and catch-up,
// serving by the host versus the library's service thread and each way its
// start can fail, the records rastp_register and rasrm_register leave, and
// rasc_req one-way and waiting. The channel's state is process-wide, so each
// case runs in a child process of its own.
#include "bus_support.h"
#include "sample_ident.h"

#include "channel/channel.h"
#include "channel_records.h"
#include "platform/atomics.h"
#include "platform/debug.h"

#include <ruved/rasc.h>
#include <ruved/rasod.h>
#include <tvo/host_control.h>

#include <algorithm>

using namespace bustest;
using namespace ruved::detail;
using namespace channeltest;

namespace {

// A test point command payload whose block asks for nothing (command code
// 0), with the whole text buffer granted.
std::vector<uint8_t> idle_command() {
    std::vector<uint8_t> p(RASC_TPCMD_SIZE, 0);
    p[RASC_TPCMD_LEN_OFF + 2] = RASC_TPCMD_SBUF_SIZE >> 8;
    p[RASC_TPCMD_LEN_OFF + 3] = RASC_TPCMD_SBUF_SIZE & 0xFF;
    return p;
}

// Whether a thread of this process serves its connection: a request to its
// own test point subscription is answered within a second.
bool served(uint32_t oid) {
    std::vector<uint8_t> payload = idle_command();
    isc_msg_t msg{RASC_TY_TP, 1, 0, RASC_TPCMD_SIZE, {}, payload.data()};
    isc_msg_t rp{0, 0, 0, 0, {}, nullptr};
    isc_reqopt_t opt{1, oid, &rp};
    return isc_send_request(isch_get(), &msg, &opt) == 0;
}

std::vector<isc_subinfo_t> listed(uint32_t ty) {
    std::vector<isc_subinfo_t> v(64);
    int32_t n = isc_list_subscribers(ty, v.data(), 64);
    v.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return v;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { broker.start(); }
    void TearDown() override {
        for (pid_t p : peers) stop_peer(p);
    }
    Broker broker;
    std::vector<pid_t> peers;
    Ident ident;
};

TEST_F(ChannelTest, HeldBackRecordsAreSubscribedWhenALaterRegistrationSucceeds) {
    broker.stop();
    const std::string path = broker.path();
    EXPECT_EQ(
        run_child([&] {
            set_dbg_level(5);
            StdoutCapture out;
            CHILD_CHECK(rastp_register(0x10000101, &ident) == RASC_CTXT_TP);
            const std::string text = out.text();
            CHILD_CHECK(has(text, "Fail to isc register\n"));
            CHILD_CHECK(isc_ready == 1 && isch_get() < 0 && tp_record().isch == -1);

            isc_broker_t *b = isc_broker_start(path.c_str(), -1);
            CHILD_CHECK(b != nullptr);
            CHILD_CHECK(rasrm_register("sampled") == RASC_CTXT_RM);
            CHILD_CHECK(isc_ready == 2 && isch_get() >= 0);
            CHILD_CHECK(tp_record().isch == isch_get() && rm_record().isch == isch_get());
            const auto tp = listed(RASC_TY_TP), rm = listed(RASC_TY_RM);
            CHILD_CHECK(tp.size() == 1 && tp[0].id1 == 0x10000101 && tp[0].id2 == 0x10000101 &&
                        tp[0].flg == 0x213);
            CHILD_CHECK(rm.size() == 1 && rm[0].id1 == static_cast<uint32_t>(getpid()));
            // The process is registered under "rasc".
            CHILD_CHECK(std::memcmp(tp[0].ident, "rasc\0", 5) == 0 &&
                        std::strcmp(reinterpret_cast<const char *>(tp[0].ident) + 16, "0") == 0);
            isc_broker_stop(b);
            return 0;
        }),
        0);
}

// Forty targets registered while the service is down, one of them twice:
// each registration rewrites the test point record, yet no earlier target's
// subscription is lost, and every target is reachable once a later
// registration has caught them up.
TEST_F(ChannelTest, EveryHeldBackTargetIsCaughtUp) {
    broker.stop();
    const std::string path = broker.path();
    EXPECT_EQ(run_child([&] {
                  rasc_iscfd = -1;
                  std::vector<uint32_t> oids;
                  for (uint32_t i = 0; i < 40; ++i) oids.push_back(0x10000200u + i);
                  for (uint32_t oid : oids) {
                      CHILD_CHECK(rastp_register(oid, &ident) == RASC_CTXT_TP);
                      if (oid == oids[1])
                          CHILD_CHECK(rastp_register(oids[0], &ident) == RASC_CTXT_TP);
                  }
                  CHILD_CHECK(isc_ready == 1);
                  isc_broker_t *b = isc_broker_start(path.c_str(), -1);
                  CHILD_CHECK(b != nullptr);
                  CHILD_CHECK(rasrm_register("sampled") == RASC_CTXT_RM);
                  CHILD_CHECK(isc_ready == 2);
                  std::vector<uint32_t> subscribed;
                  for (const isc_subinfo_t &s : listed(RASC_TY_TP)) subscribed.push_back(s.id1);
                  std::sort(subscribed.begin(), subscribed.end());
                  CHILD_CHECK(subscribed == oids);
                  for (uint32_t oid : oids) CHILD_CHECK(served(oid));
                  isc_broker_stop(b);
                  return 0;
              }),
              0);
}

// Waits up to limit seconds for isc_ready to read want.
bool ready_within(int32_t want, double limit) {
    for (const double end = now_s() + limit; now_s() < end; usleep(20 * 1000))
        if (ready_get() == want) return true;
    return false;
}

// Nothing registers after the service appears: the records held back are
// caught up in the background, and the service thread the process asked
// for is started, within a few seconds.
TEST_F(ChannelTest, HeldBackRecordsAreCaughtUpWithoutAnotherRegistration) {
    broker.stop();
    const std::string path = broker.path();
    EXPECT_EQ(run_child([&] {
                  rasc_iscfd = -1;
                  CHILD_CHECK(rastp_register(0x10000121, &ident) == RASC_CTXT_TP);
                  CHILD_CHECK(rastrace_register() == RASC_TY_TRCCFG);
                  CHILD_CHECK(ready_get() == 1);
                  usleep(1500 * 1000);  // the retry finds no service meanwhile
                  CHILD_CHECK(ready_get() == 1);
                  isc_broker_t *b = isc_broker_start(path.c_str(), -1);
                  CHILD_CHECK(b != nullptr);
                  CHILD_CHECK(ready_within(2, 5));
                  const auto tp = listed(RASC_TY_TP);
                  CHILD_CHECK(tp.size() == 1 && tp[0].id1 == 0x10000121);
                  CHILD_CHECK(listed(RASC_TY_TRCCFG).size() == 1);
                  CHILD_CHECK(iscfd_get() >= 0 && served(0x10000121));
                  isc_broker_stop(b);
                  return 0;
              }),
              0);
}

// A registration that finds the process handle but gets no descriptor for
// the service thread is held back, not counted as subscribed: the next
// registration whose start succeeds catches it up.
TEST_F(ChannelTest, ARecordWithoutADescriptorIsCaughtUpWhenTheThreadStarts) {
    EXPECT_EQ(run_child([&] {
                  rasc_iscfd = -1;
                  isc_host_set_fail(ISC_OP_GET_FD, -1);
                  CHILD_CHECK(rastp_register(0x10000122, &ident) == 0);
                  CHILD_CHECK(tp_record().isch == -1 && listed(RASC_TY_TP).empty());
                  isc_host_set_fail(ISC_OP_GET_FD, 0);
                  CHILD_CHECK(rasrm_register("sampled") == RASC_CTXT_RM);
                  const auto tp = listed(RASC_TY_TP);
                  CHILD_CHECK(tp.size() == 1 && tp[0].id1 == 0x10000122);
                  CHILD_CHECK(tp_record().isch == isch_get() && served(0x10000122));
                  return 0;
              }),
              0);
}

// A subscription the service refuses leaves its record held back, not
// counted as registered; the library subscribes it again in the background
// once the service takes it, with no further registration.
TEST_F(ChannelTest, ARefusedSubscriptionIsRetried) {
    EXPECT_EQ(run_child([&] {
                  isc_host_set_fail(ISC_OP_SUBSCRIBE, ISC_ERR_BUSY);
                  CHILD_CHECK(rastp_register(0x10000123, &ident) == RASC_CTXT_TP);
                  CHILD_CHECK(load_relaxed(tp_record().isch) == -1 && listed(RASC_TY_TP).empty());
                  isc_host_set_fail(ISC_OP_SUBSCRIBE, 0);
                  bool subscribed = false;
                  for (const double end = now_s() + 5; !subscribed && now_s() < end;
                       usleep(20 * 1000))
                      subscribed = load_relaxed(tp_record().isch) == isch_get();
                  CHILD_CHECK(subscribed);
                  const auto tp = listed(RASC_TY_TP);
                  CHILD_CHECK(tp.size() == 1 && tp[0].id1 == 0x10000123);
                  return 0;
              }),
              0);
}

TEST_F(ChannelTest, HostServedProcessSubscribesWithoutAThread) {
    EXPECT_EQ(run_child([&] {
                  CHILD_CHECK(rastp_register(0x10000102, &ident) == RASC_CTXT_TP);
                  CHILD_CHECK(rasc_iscfd == 256 && isc_ready == 0 && !served(0x10000102));
                  CHILD_CHECK(listed(RASC_TY_TP).size() == 1);
                  return 0;
              }),
              0);
}

TEST_F(ChannelTest, ServiceThreadAnswersARequestWithCopZero) {
    Pipe ready;
    peers.push_back(spawn([&] {
        rasc_iscfd = -1;
        CHILD_CHECK(rastp_register(0x10000103, &ident) == RASC_CTXT_TP);
        CHILD_CHECK(rasc_iscfd >= 0);
        ready.put(1);
        for (;;) pause();
        return 0;
    }));
    int one;
    ASSERT_TRUE(ready.get(&one));
    EXPECT_EQ(run_child([] {
                  const int32_t h = join_bus("operator");
                  CHILD_CHECK(h >= 0);
                  std::vector<uint8_t> payload = idle_command();
                  payload[0] = 0x5A;
                  isc_msg_t msg{RASC_TY_TP, 0x55, 7, RASC_TPCMD_SIZE, {}, payload.data()};
                  std::vector<uint8_t> buf(RASC_TPCMD_SIZE, 0);
                  isc_msg_t rp{0, 0, 7, RASC_TPCMD_SIZE, {}, buf.data()};
                  isc_reqopt_t addressed{10, 0x10000103, &rp};
                  CHILD_CHECK(isc_send_request(h, &msg, &addressed) == 0);
                  CHILD_CHECK(rp.sz == RASC_TPCMD_SIZE && rp.cop == 0 && rp.tid == 0x55 &&
                              rp.ty == RASC_TY_TP);
                  CHILD_CHECK(buf[0] == 0x5A);
                  isc_reqopt_t elsewhere{10, 0x10000999, &rp};
                  CHILD_CHECK(isc_send_request(h, &msg, &elsewhere) == ISC_ERR_NOPEER);
                  return 0;
              }),
              0);
}

TEST_F(ChannelTest, ServiceThreadStartFailures) {
    struct Case {
        const char *what;
        isc_host_op_t op;
        int32_t rc;
        int handler;      // what do_assert answers
        uint32_t result;  // of rasc_register
        bool fd_kept;     // rasc_iscfd holds a descriptor afterwards
        bool asserted;
        const char *printed;  // expected on standard output
        bool served;          // a service thread runs afterwards
    } cases[] = {
        {"giot_create", ISC_OP_GIOT_CREATE, -7, 0, 0, false, true, "Fail to giot_create\n", false},
        {"isc_get_fd", ISC_OP_GET_FD, -1, 0, 0, false, true,
         "Fail tp0:inst rasc_register isc fd=-1\n", false},
        // A start that ends after the descriptor leaves nobody serving it:
        // no subscription, result 0, and the next registration tries again.
        {"ioss_create", ISC_OP_IOSS_CREATE, -7, 0, 0, false, false,
         "Err=-7 ioss_creat for rasc_ioss\n", false},
        {"giot_register", ISC_OP_GIOT_REGISTER, -7, 0, 0, false, true, "Fil giot_register Err=-7\n",
         false},
        {"wt_exec", ISC_OP_WT_EXEC, -7, 0, 0, false, true, "Fail to start wt for isc_ioss rc=-7\n",
         false},
        // The handler takes the failure over: the start goes on to the worker,
        // whose loop then watches nothing.
        {"giot_register, handler goes on", ISC_OP_GIOT_REGISTER, -7, 1, RASC_CTXT_TP, true, true,
         "okay to start isc_ioss", false},
        {"none", ISC_OP_COUNT, 0, 0, RASC_CTXT_TP, true, false, "okay to start isc_ioss", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_child([&] {
                      set_dbg_level(5);
                      tvo_host_assert_set_result(c.handler);
                      isc_host_set_fail(c.op, c.rc);
                      rasc_iscfd = -1;
                      StdoutCapture out;
                      CHILD_CHECK(rastp_register(0x10000104, &ident) == c.result);
                      const std::string text = out.text();
                      CHILD_CHECK(has(text, c.printed));
                      CHILD_CHECK((rasc_iscfd >= 0) == c.fd_kept);
                      CHILD_CHECK((tvo_host_assert_count() == 1) == c.asserted);
                      if (c.asserted) {
                          tvo_assert_report r;
                          CHILD_CHECK(tvo_host_assert_get(0, &r) == 0);
                          CHILD_CHECK(std::strcmp(r.expr, "(rc == 0)") == 0 &&
                                      (r.kind_line & 0xFF000000u) == 0x41000000u);
                          CHILD_CHECK(r.nvals == 1 && r.vals[0] == c.rc);
                      }
                      // Subscribed exactly when the start went through; a failed
                      // start is tried again by the next registration.
                      CHILD_CHECK(listed(RASC_TY_TP).size() == (c.fd_kept ? 1u : 0u));
                      if (c.fd_kept) CHILD_CHECK(served(0x10000104) == c.served);
                      if (!c.fd_kept) {
                          StdoutCapture again;
                          CHILD_CHECK(rastp_register(0x10000104, &ident) == 0);
                          CHILD_CHECK(has(again.text(), "rasc_register isc fd=-1\n"));
                          CHILD_CHECK(tvo_host_assert_count() == (c.asserted ? 2 : 0));
                      }
                      return 0;
                  }),
                  0);
    }
}

// A start that fails at any step is tried again by the next registration,
// from the step that failed: retries make no second loop or service, and
// the start that succeeds runs the one worker on them, serving the record
// held back meanwhile.
TEST_F(ChannelTest, RetriedServiceStartGoesOnFromTheFailedStep) {
    for (isc_host_op_t op :
         {ISC_OP_GET_FD, ISC_OP_IOSS_CREATE, ISC_OP_GIOT_REGISTER, ISC_OP_WT_EXEC}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(run_child([&] {
                      rasc_iscfd = -1;
                      isc_host_set_fail(op, -1);
                      for (int i = 0; i < 3; ++i)
                          CHILD_CHECK(rastp_register(0x10000107, &ident) == 0);
                      CHILD_CHECK(rasc_iscfd == -1 && listed(RASC_TY_TP).empty());
                      CHILD_CHECK(isc_host_calls(ISC_OP_GIOT_CREATE) == 1);
                      CHILD_CHECK(isc_host_calls(ISC_OP_WT_EXEC) == 0);
                      isc_host_set_fail(op, 0);
                      CHILD_CHECK(rasrm_register("sampled") == RASC_CTXT_RM);
                      CHILD_CHECK(rasc_iscfd >= 0 && served(0x10000107));
                      for (isc_host_op_t made : {ISC_OP_GIOT_CREATE, ISC_OP_IOSS_CREATE,
                                                 ISC_OP_GIOT_REGISTER, ISC_OP_WT_EXEC})
                          CHILD_CHECK(isc_host_calls(made) == 1);
                      return 0;
                  }),
                  0);
    }
}

TEST_F(ChannelTest, SecondTestPointRegistrationSubscribesTheNewOid) {
    EXPECT_EQ(
        run_child([&] {
            CHILD_CHECK(rastp_register(0x10000105, &ident) == RASC_CTXT_TP);
            CHILD_CHECK(rastp_register(0x10000106, &ident) == RASC_CTXT_TP);
            const auto tp = listed(RASC_TY_TP);
            CHILD_CHECK(tp.size() == 2 && tp[0].id1 == 0x10000105 && tp[1].id1 == 0x10000106 &&
                        tp[1].id2 == 0x10000106);
            const rasc_ctxt &r = tp_record();
            CHILD_CHECK(r.oid == 0x10000106 && r.cnt == 1 && r.type == RASC_TY_TP &&
                        r.ctxt == RASC_CTXT_TP);
            CHILD_CHECK(r.tarr[0].ty == 1 && r.tarr[0].flg == 0x213 &&
                        r.tarr[0].id1 == 0x10000106 && r.tarr[0].id2 == 0x10000106);
            CHILD_CHECK(std::memcmp(r.class_, "tp\0\0\0\0\0\0", 8) == 0 &&
                        std::strcmp(r.unit, "0") == 0);
            CHILD_CHECK(r.num == 3 && std::strcmp(r.instance, "inst") == 0 && r.isch == isch_get());
            return 0;
        }),
        0);
}

TEST_F(ChannelTest, ResourceMonitorNameFillsOrIsCutToTheField) {
    struct Case {
        const char *name, *instance;
    } cases[] = {{"fifteen-chars-x", "fifteen-chars-x"},
                 {"a-name-of-twenty-chr", "a-name-of-twent"},
                 {"", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            run_child([&] {
                CHILD_CHECK(rasrm_register(c.name) == RASC_CTXT_RM);
                const rasc_ctxt &r = rm_record();
                const uint32_t pid = static_cast<uint32_t>(getpid());
                CHILD_CHECK(std::strcmp(r.instance, c.instance) == 0 && r.instance[15] == '\0');
                CHILD_CHECK(std::memcmp(r.class_, "ch-rm\0\0\0", 8) == 0 &&
                            std::strcmp(r.unit, "0") == 0);
                CHILD_CHECK(r.type == RASC_TY_RM && r.oid == pid && r.cnt == 1);
                CHILD_CHECK(r.tarr[0].ty == 4 && r.tarr[0].flg == 0x213 && r.tarr[0].id1 == pid &&
                            r.tarr[0].id2 == pid);
                return 0;
            }),
            0);
    }
    EXPECT_EQ(run_child([] { return static_cast<int>(rasrm_register(nullptr)); }), 0);
}

TEST_F(ChannelTest, RegistrationReadsTheDebugLevelFileOnlyUpToLevelSeven) {
    const char *path = std::getenv("RUVED_TP_DBG_FILE");
    ASSERT_NE(path, nullptr);
    std::FILE *fp = std::fopen(path, "w");
    ASSERT_NE(fp, nullptr);
    std::fputs("9\n", fp);
    std::fclose(fp);
    struct Case {
        int32_t before, after;
    } cases[] = {{7, 9}, {-3, 9}, {8, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        EXPECT_EQ(run_child([&] {
                      set_dbg_level(c.before);
                      CHILD_CHECK(rasrm_register("levels") == RASC_CTXT_RM);
                      CHILD_CHECK(dbg_level() == c.after);
                      return 0;
                  }),
                  0);
    }
    std::remove(path);
}

TEST_F(ChannelTest, RequestsOneWayWaitingAndWithoutAHandle) {
    Pipe seen;
    PeerCfg cfg;
    cfg.name = "server";
    cfg.ents = {{0x102, 0x13, 0, 0}};
    cfg.seen = &seen;
    Pipe ready;
    peers.push_back(spawn_peer(cfg, ready));
    int32_t h;
    ASSERT_TRUE(ready.get(&h));

    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(rasrm_register("sender") == RASC_CTXT_RM);
                  char payload[16] = "ABCDEFGH";
                  char reply[8] = {};
                  rasc_reqblk req{0x102, 0x21, payload, sizeof payload, reply, 0, 9};
                  StdoutCapture out;
                  CHILD_CHECK(rasc_req(-1, &req) == -2);
                  CHILD_CHECK(has(out.text(), "isc not init\n"));
                  CHILD_CHECK(rasc_req(rm_record().isch, &req) == 0);
                  req.rpsz = 4;
                  CHILD_CHECK(rasc_req(rm_record().isch, &req) == 0);
                  CHILD_CHECK(std::memcmp(reply, "ABCD\0", 5) == 0);
                  return 0;
              }),
              0);
    // The peer saw the one-way request, then the waited one; nothing from
    // the call without a handle.
    Seen s;
    ASSERT_TRUE(seen.get(&s));
    EXPECT_EQ(s.reqh, -1);
    EXPECT_EQ(s.ty, 0x102u);
    EXPECT_EQ(s.tid, 0x21u);
    EXPECT_EQ(s.cop, 9u);
    EXPECT_EQ(s.sz, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s.head), 8), "ABCDEFGH");
    ASSERT_TRUE(seen.get(&s));
    EXPECT_GE(s.reqh, 0);
    EXPECT_FALSE(seen.get(&s, 0.2));
}

TEST(ChannelCallbacks, ServiceCallbacksAndTypeNames) {
    rasc_ioss_data_t data{42, nullptr};
    int32_t fd = -1, timeout = 0;
    EXPECT_EQ(rasc_ioss_getfd(&data, &fd, &timeout), 0);
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(timeout, 2000);

    tvo_host_assert_clear();
    StdoutCapture out;
    EXPECT_EQ(rasc_ioss_op(&data, 0, 0), -1);
    EXPECT_TRUE(has(out.text(), "isc_op NULL\n"));
    ASSERT_EQ(tvo_host_assert_count(), 1);
    tvo_assert_report r;
    tvo_host_assert_get(0, &r);
    EXPECT_STREQ(r.expr, "data->isc_op");
    EXPECT_EQ(r.kind_line & 0xFF000000u, 0x40000000u);

    // The loop is told 0 whatever isc_serve answered; a failure is said.
    for (int32_t served_rc : {0, -9}) {
        SCOPED_TRACE(served_rc);
        static int32_t answer;
        answer = served_rc;
        rasc_ioss_data_t serving{42, [](int32_t, intptr_t, intptr_t) { return answer; }};
        set_dbg_level(5);
        StdoutCapture said;
        EXPECT_EQ(rasc_ioss_op(&serving, 0, 0), 0);
        set_dbg_level(6);
        EXPECT_EQ(has(said.text(), "isc_serve fd=42 rc=-9\n"), served_rc != 0);
    }

    const char *names[] = {"UNKNOWN", "TP", "OD", "LOG", "RM", "TRC", "UNKNOWN", "UNKNOWN"};
    for (uint32_t ty = 0; ty < 8; ++ty) EXPECT_STREQ(rasc_tyname(ty), names[ty]) << ty;
    EXPECT_STREQ(rasc_tyname(0x102), "OD");
    EXPECT_STREQ(rasc_tyname(0x605), "TRC");
    EXPECT_EQ(rasc_isc_none(), -1);

    // A reply handed to the reply callback leaves it with cop 0.
    isc_msg_t late{RASC_TY_OD | 0x100, 4, 0x77, 0, {}, nullptr};
    EXPECT_EQ(rasc_isc_rrep(nullptr, &late, nullptr), 0);
    EXPECT_EQ(late.cop, 0u);
    EXPECT_EQ(late.tid, 4u);
}

}  // namespace
