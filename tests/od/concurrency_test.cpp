// On-demand data from several threads of one process: two producer handles
// sending at once, and registrations made while the serving thread's
// handlers run. Non-deterministic (the interleaving depends on timing); the
// data are fixed. Run under ThreadSanitizer in CI.
#include "od_support.h"

#include "od/od.h"
#include "platform/debug.h"

#include <atomic>
#include <string>
#include <thread>

using namespace odtest;
using namespace ruved::detail;

namespace {

// The shared compression buffer is used by one sender at a time, the other
// sends plainly, and the requester side gets every data id whole either way.
TEST(OdConcurrency, TwoThreadsSendingAtOnceBothArriveWhole) {
    Broker broker;
    broker.start();
    Recorder rec(broker, {RASOD_DATA});
    const std::vector<uint8_t> a = log_text(400000, 1), b = log_text(400000, 2);
    Pipe results;
    EXPECT_EQ(run_child([&] {
                  for (int h = 0; h < 2; ++h) {
                      rasod_regrec r = regrec("prod", h == 0 ? "a" : "b", 1, 175);
                      r.server_cb = [](void *, const rasod_req *) { return 0; };
                      CHILD_CHECK(rasod_register(&r) == h);
                  }
                  // 0: sent compressed; -1: the buffer was busy, sent plainly.
                  int32_t rc[2][3] = {};
                  auto sender = [&](uint32_t odh, const std::vector<uint8_t> &src) {
                      const rasod_od od = {static_cast<int32_t>(src.size()), src.data(), odh + 1};
                      for (int32_t &r : rc[odh]) r = rasod_send_od(odh, &od);
                  };
                  std::thread ta(sender, 0u, std::cref(a)), tb(sender, 1u, std::cref(b));
                  ta.join();
                  tb.join();
                  for (auto &per : rc)
                      for (int32_t r : per) results.put(r);
                  return 0;
              }),
              0);
    for (int i = 0; i < 6; ++i) {
        int32_t rc = 1;
        ASSERT_TRUE(results.get(&rc));
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
    }
    // Per data id, the messages of each call: compressed ones form a zlib
    // stream, plain ones follow each other; either way the bytes are whole.
    for (uint32_t did : {1u, 2u}) {
        const std::vector<uint8_t> &src = did == 1 ? a : b;
        std::vector<uint8_t> z, plain;
        int whole = 0;
        for (const Rec &r : rec.all()) {
            if (r.did() != did || r.att() != RASOD_ATT_DATA) continue;
            const uint32_t flags = r.dseq() >> 16;
            if ((flags & RASOD_DSEQ_Z) != 0) {
                if ((flags & RASOD_DSEQ_FIRST) != 0) z.clear();
                z.insert(z.end(), r.data(), r.data() + r.dsz());
                std::vector<uint8_t> out;
                if ((flags & RASOD_DSEQ_LAST) != 0) whole += inflate_all(z, &out) && out == src;
            } else {
                plain.insert(plain.end(), r.data(), r.data() + r.dsz());
                if (plain.size() == src.size()) {
                    whole += plain == src;
                    plain.clear();
                }
            }
        }
        EXPECT_EQ(whole, 3) << "did " << did;
    }
}

// Registrations on one thread while another runs the serving thread's
// handlers (dump requests, data messages, trace requests, called directly):
// a handler reads no record before its registration is visible to it, and
// the senders read their slot's handle as the registrations write others.
// For ThreadSanitizer; the interleaving is not deterministic, the data are.
int32_t send_from_cb(void *arg, const rasod_req *) {
    const rasod_od od = {4, "dump", 1};
    (void)rasod_send_od(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)), &od);
    return 0;
}
int32_t accept_cb(void *, const rasod_cbinfo *) { return 0; }
int32_t trace_cb(uint32_t, const trace_rt_rec *rec) {
    rasod_od od = {4, "trce", 0};
    trace_rt_resp(rec, &od);
    return 0;
}

TEST(OdConcurrency, RegistrationsWhileTheHandlersRun) {
    Broker none;  // a private socket nothing listens on: registrations are held back
    EXPECT_EQ(run_child([&] {
                  set_dbg_level(8);  // every send fails: quiet
                  std::atomic<bool> done{false};
                  std::atomic<int> passes{0};
                  std::thread serving([&] {
                      OdMsg dump;
                      dump.buf.assign(RASOD_REQ_SIZE, 0);
                      put32(dump.buf.data() + 60, RASOD_FLG_ANYSVR | RASOD_FLG_ANYMID);
                      dump.hdr = {RASOD_REQ_DUMP, 5, 0, RASOD_REQ_SIZE, {}, nullptr};
                      OdMsg data = od_msg(RASOD_DATA, regrec("prod", "x", 1, 175), 1,
                                          RASOD_ATT_DID_BEGIN, 20);
                      uint8_t ask[20] = {};
                      put32(ask, ISC_RASTRACE_OD);
                      put32(ask + 4, 5);
                      isc_msg_t trace{ISC_RASTRACE_OD, 3, 0, sizeof ask, {}, ask};
                      while (!done.load()) {
                          rasod_req_dump(dump.msg());
                          rasod_recv_data(data.msg());
                          trace_rt_cmd(&trace);
                          passes.fetch_add(1);
                      }
                  });
                  for (int h = 0; h < 30; ++h) {
                      rasod_regrec r = regrec("prod", std::to_string(h).c_str(), h, 175);
                      if (h % 2 == 0)
                          r.server_cb = send_from_cb;
                      else
                          r.client_cb = accept_cb;
                      r.cb_arg = reinterpret_cast<void *>(static_cast<uintptr_t>(h));
                      CHILD_CHECK(rasod_register(&r) == h);
                  }
                  rasod_regrec lib = regrec("trclib", "1", 0, 175);
                  lib.kind = RASOD_KIND_TRACE;
                  lib.trace_server_cb = trace_cb;
                  CHILD_CHECK(trace_rt_register(&lib) == 0);
                  CHILD_CHECK(trace_rt_register(&lib) == 0);  // held back: registered again
                  for (const int seen = passes.load(); passes.load() < seen + 20;) usleep(1000);
                  done = true;
                  serving.join();
                  return 0;
              }),
              0);
}

}  // namespace
