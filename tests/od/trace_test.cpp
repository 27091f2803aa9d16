// Real-time trace over a real broker: the roles trace_rt_register files,
// the trace request, the framed answer stream of a traced process as a
// recorder in the daemon's place keeps it, what the daemon's answers to the
// open do to it (through the bus's send hooks), the trace handler's validation
// (called directly), and the trace configuration registration. Each case
// registers in a child of its own.
#include "od_support.h"

#include "channel/channel.h"
#include "channel_records.h"
#include "od/od.h"
#include "platform/debug.h"

#include <ruved/rasc.h>

using namespace odtest;
using namespace ruved::detail;
using namespace channeltest;

namespace {

int32_t no_cb(uint32_t, const trace_rt_rec *) { return 0; }

// What the daemon callback of the handler cases saw.
struct Got {
    uint32_t kind;
    trace_rt_rec rec;
};
std::vector<Got> g_got;
int32_t daemon_cb(uint32_t kind, const trace_rt_rec *rec) {
    g_got.push_back({kind, *rec});
    return 0;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { broker.start(); }
    Broker broker;
};

TEST_F(TraceTest, RequestGoesOutAsARecordWithTid3AndRegistrationHappensOnce) {
    Recorder rec(broker, {ISC_RASTRACE_OD});
    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(rasc_iscfd == 256);
                  rasod_regrec cli = regrec("trccli", "1", 0, 175);
                  CHILD_CHECK(trace_rt_register(&cli) == 0);
                  CHILD_CHECK(rasc_iscfd >= 0);  // 256 became -1: the service thread started
                  CHILD_CHECK(slot_record(31).cnt == 0 && slot_record(31).ctxt == 0x1f010004);
                  rasod_regrec lib = regrec("trclib", "1", 0, 175);
                  lib.trace_server_cb = no_cb;
                  CHILD_CHECK(trace_rt_register(&lib) == 31);
                  CHILD_CHECK(slot_record(31).cnt == 0);  // the second call changed nothing
                  CHILD_CHECK(trace_rt_req(5, 2) == 0);
                  return 0;
              }),
              0);
    const std::vector<Rec> all = rec.wait_for(1);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ty, ISC_RASTRACE_OD);
    EXPECT_EQ(all[0].tid, 3u);
    ASSERT_EQ(all[0].sz, 20u);
    const uint32_t want[] = {0x305, 5, 2, 0, 0};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(all[0].word(4 * i), want[i]) << "word " << i;
}

TEST_F(TraceTest, RolesSubscribeTheirKinds) {
    EXPECT_EQ(
        run_child([] {
            rasod_regrec lib = regrec("trclib", "1", 0, 175);
            lib.trace_server_cb = no_cb;
            CHILD_CHECK(trace_rt_register(&lib) == 0);
            const rasc_ctxt &r = slot_record(31);
            const uint32_t pid = static_cast<uint32_t>(getpid());
            CHILD_CHECK(r.type == RASC_TY_TRC && r.oid == pid && r.cnt == 2);
            CHILD_CHECK(r.tarr[0].ty == 0x105 && r.tarr[0].flg == 0x213 && r.tarr[0].id1 == pid);
            CHILD_CHECK(r.tarr[1].ty == 0x305 && r.tarr[1].id2 == pid);
            return 0;
        }),
        0);
    EXPECT_EQ(run_child([] {
                  rasod_regrec d = regrec("trcd", "1", 0, 175);
                  d.trace_client_cb = no_cb;
                  CHILD_CHECK(trace_rt_register(&d) == 0);
                  const rasc_ctxt &r = slot_record(31);
                  CHILD_CHECK(r.cnt == 4 && r.tarr[0].ty == 0x205 && r.tarr[3].ty == 0x605 &&
                              r.tarr[3].flg == 0x13);
                  CHILD_CHECK(r.tarr[3].id1 == 0 && r.tarr[3].id2 == 0);
                  return 0;
              }),
              0);
}

// Streams data of n bytes as the answer to {0x305, 5, 2}, after a dump
// request that set zl (0: default level).
int stream_as_traced(const std::vector<uint8_t> &data, uint32_t zl) {
    return run_child([&] {
        rasod_regrec lib = regrec("trclib", "7", 0, 175);
        lib.kind = RASOD_KIND_TRACE;
        lib.trace_server_cb = no_cb;
        CHILD_CHECK(trace_rt_register(&lib) == 0);
        if (zl != 0) {
            std::vector<uint8_t> req(RASOD_REQ_SIZE);
            put32(req.data() + 60, RASOD_FLG_ZL(zl));
            isc_msg_t m{RASOD_REQ_DUMP, 0, 0, RASOD_REQ_SIZE, {}, req.data()};
            CHILD_CHECK(rasod_req_dump(&m));
        }
        const trace_rt_rec rec = {ISC_RASTRACE_OD, 5, 2, 0, nullptr};
        rasod_od od = {static_cast<int32_t>(data.size()), data.data(), 0};
        trace_rt_resp(&rec, &od);
        CHILD_CHECK(od.did == 0x20005);
        return 0;
    });
}

TEST_F(TraceTest, AnswerStreamIsFramedByOpenAndClose) {
    Recorder rec(broker, {ISC_RASTRACE_OPEN, ISC_RASTRACE_CLOSE, ISC_RASTRACE_DATA});
    const std::vector<uint8_t> src = log_text(70000);
    for (uint32_t zl : {0u, 12u}) {
        SCOPED_TRACE(zl);
        const size_t before = rec.all().size();
        EXPECT_EQ(stream_as_traced(src, zl), 0);
        std::vector<Rec> all = rec.all();
        all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(before));
        ASSERT_GE(all.size(), 7u);
        EXPECT_EQ(all.front().ty, ISC_RASTRACE_OPEN);
        EXPECT_EQ(all.front().word(0), ISC_RASTRACE_OPEN);
        EXPECT_EQ(all.front().word(4), 5u);
        EXPECT_EQ(all.front().word(8), 2u);
        EXPECT_EQ(all.front().cop, ISC_RASTRACE_OPEN);
        EXPECT_EQ(all.back().ty, ISC_RASTRACE_CLOSE);
        const uint32_t atts[] = {RASOD_ATT_META_BEGIN, RASOD_ATT_DID_BEGIN};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(all[1 + i].ty, ISC_RASTRACE_DATA);
            EXPECT_EQ(all[1 + i].att(), atts[i]);
        }
        EXPECT_EQ(all[2].did(), 0x20005u);
        EXPECT_EQ(all[all.size() - 3].att(), RASOD_ATT_DID_END);
        EXPECT_EQ(all[all.size() - 2].att(), RASOD_ATT_META_END);
        std::vector<uint8_t> bytes;
        bool compressed = false;
        for (size_t i = 3; i + 3 < all.size(); ++i) {
            EXPECT_EQ(all[i].att(), RASOD_ATT_DATA);
            compressed = (all[i].dseq() >> 16 & RASOD_DSEQ_Z) != 0;
            bytes.insert(bytes.end(), all[i].data(), all[i].data() + all[i].dsz());
        }
        EXPECT_EQ(compressed, zl == 0);
        std::vector<uint8_t> out;
        if (compressed) {
            ASSERT_TRUE(inflate_all(bytes, &out));
        } else {
            out = bytes;
        }
        EXPECT_EQ(out, src);
    }
}

// Streams cut short after the open (here at their DID begin, whose send
// fails) leave no data id begun: more than 32 of them in a row, and a later
// stream for one of their data ids, still each start with a DID begin.
TEST_F(TraceTest, AStreamCutShortLeavesNoDataIdBegun) {
    Recorder rec(broker, {ISC_RASTRACE_OPEN, ISC_RASTRACE_CLOSE, ISC_RASTRACE_DATA});
    const std::vector<uint8_t> src = log_text(1000);
    EXPECT_EQ(run_child([&] {
                  rasod_regrec lib = regrec("trclib", "7", 0, 175);
                  lib.kind = RASOD_KIND_TRACE;
                  lib.trace_server_cb = no_cb;
                  CHILD_CHECK(trace_rt_register(&lib) == 0);
                  auto answer = [&](uint32_t subid) {
                      const trace_rt_rec r = {ISC_RASTRACE_OD, 5, subid, 0, nullptr};
                      rasod_od od = {static_cast<int32_t>(src.size()), src.data(), 0};
                      trace_rt_resp(&r, &od);
                  };
                  for (uint32_t subid = 1; subid <= 33; ++subid) {
                      isc_host_fail_send(2, ISC_ERR_BUSY);  // open, meta begin, then DID begin
                      answer(subid);
                  }
                  answer(1);
                  answer(34);
                  return 0;
              }),
              0);
    const std::vector<Rec> all = rec.all();
    ASSERT_EQ(all.size(), 33u * 3 + 2 * 7);
    for (size_t i = 0; i < 33; ++i) {
        EXPECT_EQ(all[3 * i].ty, ISC_RASTRACE_OPEN);
        EXPECT_EQ(all[3 * i + 1].att(), RASOD_ATT_META_BEGIN);
        EXPECT_EQ(all[3 * i + 2].ty, ISC_RASTRACE_CLOSE) << "cut at the DID begin";
    }
    const uint32_t dids[] = {1u << 16 | 5, 34u << 16 | 5};
    for (size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        const Rec *m = &all[33 * 3 + 7 * s];
        EXPECT_EQ(m[0].ty, ISC_RASTRACE_OPEN);
        const uint32_t atts[] = {RASOD_ATT_META_BEGIN, RASOD_ATT_DID_BEGIN, RASOD_ATT_DATA,
                                 RASOD_ATT_DID_END, RASOD_ATT_META_END};
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(m[1 + i].att(), atts[i]) << i;
        EXPECT_EQ(m[2].did(), dids[s]);
        EXPECT_EQ(m[6].ty, ISC_RASTRACE_CLOSE);
    }
}

// The kinds a traced process sent, with waiting requests answered by the
// word g_answer (4 bytes), or without bytes when it is 0.
std::vector<uint32_t> g_kinds;
uint32_t g_answer = 0;
int32_t answering_bus(void *, int32_t, isc_msg_t *msg, const isc_reqopt_t *opt) {
    g_kinds.push_back(msg->ty);
    if (opt != nullptr && opt->rpdesc != nullptr) {
        opt->rpdesc->sz = g_answer != 0 ? 4 : 0;
        if (g_answer != 0) std::memcpy(opt->rpdesc->data, &g_answer, 4);
    }
    return 0;
}

TEST_F(TraceTest, AnOpenAnsweredWithoutBytesIsNotTakenForAnEarlierRefusal) {
    EXPECT_EQ(run_child([] {
                  rasod_regrec lib = regrec("trclib", "7", 0, 175);
                  lib.kind = RASOD_KIND_TRACE;
                  lib.trace_server_cb = no_cb;
                  CHILD_CHECK(trace_rt_register(&lib) == 0);
                  const isc_host_send_hooks_t hooks = {answering_bus, nullptr, nullptr};
                  isc_host_set_send_hooks(&hooks);
                  const trace_rt_rec rec = {ISC_RASTRACE_OD, 5, 2, 0, nullptr};
                  const uint8_t byte = 'x';
                  rasod_od od = {1, &byte, 0};
                  g_answer = 1;  // the daemon refuses this trace
                  trace_rt_resp(&rec, &od);
                  CHILD_CHECK(g_kinds.size() == 1);
                  g_answer = 0;  // and takes the next, answering without bytes
                  g_kinds.clear();
                  trace_rt_resp(&rec, &od);
                  CHILD_CHECK(g_kinds.size() == 7 && g_kinds.back() == ISC_RASTRACE_CLOSE);
                  return 0;
              }),
              0);
}

TEST(TraceHandler, DataIsValidatedAndRecordsReachTheDaemon) {
    EXPECT_EQ(
        run_child([] {
            rasod_regrec d = regrec("trcd", "1", 0, 175);
            d.trace_client_cb = daemon_cb;
            CHILD_CHECK(trace_rt_register(&d) == 0);  // no broker: held back, handler installed
            const rasod_regrec lib = regrec("trclib", "7", 0, 175);
            OdMsg shortm = od_msg(ISC_RASTRACE_DATA, lib, 0x20005, RASOD_ATT_DATA, 0);
            shortm.buf.resize(151);
            shortm.hdr.sz = 151;
            CHILD_CHECK(!trace_rt_cmd(shortm.msg()));
            OdMsg magic = od_msg(ISC_RASTRACE_DATA, lib, 0x20005, RASOD_ATT_DATA, 4);
            magic.buf[61] = 0;
            CHILD_CHECK(!trace_rt_cmd(magic.msg()));
            OdMsg mid0 =
                od_msg(ISC_RASTRACE_DATA, regrec("trclib", "7", 0, 0), 0x20005, RASOD_ATT_DATA, 4);
            CHILD_CHECK(!trace_rt_cmd(mid0.msg()));
            CHILD_CHECK(g_got.empty());

            OdMsg good = od_msg(ISC_RASTRACE_DATA, lib, 0x20005, RASOD_ATT_DATA, 5);
            CHILD_CHECK(trace_rt_cmd(good.msg()));
            CHILD_CHECK(g_got.size() == 1 && g_got[0].kind == ISC_RASTRACE_DATA);
            const trace_rt_rec &c = g_got[0].rec;
            CHILD_CHECK(c.ty == ISC_RASTRACE_DATA && c.mid == 5 && c.subid == 2 &&
                        c.len == 152 - 60 + 8);
            CHILD_CHECK(reinterpret_cast<const uint8_t *>(c.hdr) == good.buf.data() + 60);

            uint8_t open[20];
            const uint32_t words[] = {ISC_RASTRACE_OPEN, 5, 2, 0, 0};
            for (int i = 0; i < 5; ++i) put32(open + 4 * i, words[i]);
            isc_msg_t m{ISC_RASTRACE_OPEN, 1, 0, 20, {}, open};
            CHILD_CHECK(trace_rt_cmd(&m));
            CHILD_CHECK(g_got.size() == 2 && g_got[1].kind == ISC_RASTRACE_OPEN &&
                        g_got[1].rec.mid == 5 && g_got[1].rec.hdr == nullptr);
            m.sz = 8;  // shorter than a record: answered, not handed on
            CHILD_CHECK(trace_rt_cmd(&m));
            m = {0x105, 1, 0, 20, {}, open};
            CHILD_CHECK(trace_rt_cmd(&m));
            CHILD_CHECK(g_got.size() == 2);
            return 0;
        }),
        0);
}

TEST_F(TraceTest, TraceConfigurationRegistersOnce) {
    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(rastrace_register() == 6);
                  CHILD_CHECK(rastrace_register() == 0);
                  CHILD_CHECK(std::string(trace_cfg_record().class_) == "trace" &&
                              std::string(trace_cfg_record().instance) == "cfg");
                  CHILD_CHECK(std::stoi(trace_cfg_record().unit) == getpid());
                  isc_subinfo_t subs[4];
                  CHILD_CHECK(isc_list_subscribers(8, subs, 4) == 1 && subs[0].id1 == 0xFFFFFFFFu &&
                              subs[0].flg == 3);
                  return 0;
              }),
              0);
}

// An open that reaches no trace daemon stops the stream: nothing of it goes
// out unframed to a process that takes the data kind only.
TEST_F(TraceTest, AnOpenThatReachesNobodySendsNothingElse) {
    Recorder rec(broker, {ISC_RASTRACE_DATA});
    EXPECT_EQ(run_child([] {
                  rasod_regrec lib = regrec("trclib", "7", 0, 175);
                  lib.kind = RASOD_KIND_TRACE;
                  lib.trace_server_cb = no_cb;
                  CHILD_CHECK(trace_rt_register(&lib) == 0);
                  const trace_rt_rec r = {ISC_RASTRACE_OD, 5, 2, 0, nullptr};
                  rasod_od od = {4, "data", 0};
                  trace_rt_resp(&r, &od);
                  return 0;
              }),
              0);
    EXPECT_TRUE(rec.all().empty()) << rec.all().size() << " messages without an open";
}

// Made while the bus is down, the trace configuration registration is held
// back: a repeated call tries it again rather than saying it is done, and
// the next registration that reaches the bus catches it up.
TEST_F(TraceTest, TraceConfigurationHeldBackIsCaughtUp) {
    broker.stop();
    const std::string path = broker.path();
    EXPECT_EQ(run_child([&] {
                  CHILD_CHECK(rastrace_register() == RASC_TY_TRCCFG);
                  CHILD_CHECK(rastrace_register() == RASC_TY_TRCCFG);  // still held back
                  isc_broker_t *b = isc_broker_start(path.c_str(), -1);
                  CHILD_CHECK(b != nullptr);
                  CHILD_CHECK(rasrm_register("other") == RASC_CTXT_RM);
                  isc_subinfo_t subs[4];
                  CHILD_CHECK(isc_list_subscribers(RASC_TY_TRCCFG, subs, 4) == 1);
                  CHILD_CHECK(isc_list_subscribers(RASC_TY_TRCDBG, subs, 4) == 1);
                  CHILD_CHECK(rastrace_register() == 0);
                  isc_broker_stop(b);
                  return 0;
              }),
              0);
}

// A trace registration that got no descriptor for the service thread is
// not taken for done: the next call registers it.
TEST_F(TraceTest, RegistrationWithoutADescriptorIsNotAlreadyRegistered) {
    EXPECT_EQ(run_child([] {
                  rasod_regrec lib = regrec("trclib", "1", 0, 175);
                  lib.trace_server_cb = no_cb;
                  isc_host_set_fail(ISC_OP_GET_FD, -1);
                  CHILD_CHECK(trace_rt_register(&lib) == 0);
                  isc_subinfo_t subs[4];
                  CHILD_CHECK(isc_list_subscribers(ISC_RASTRACE_OD, subs, 4) == 0);
                  isc_host_set_fail(ISC_OP_GET_FD, 0);
                  CHILD_CHECK(trace_rt_register(&lib) == 0);
                  CHILD_CHECK(isc_list_subscribers(ISC_RASTRACE_OD, subs, 4) == 1 &&
                              subs[0].id1 == static_cast<uint32_t>(getpid()));
                  CHILD_CHECK(rasc_iscfd >= 0);
                  CHILD_CHECK(trace_rt_register(&lib) == 31);
                  return 0;
              }),
              0);
}

}  // namespace
