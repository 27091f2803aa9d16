// Two producer handles of one process sending at once from two threads: the
// shared compression buffer is used by one of them at a time, the other
// sends plainly, and the requester side gets every data id whole either
// way. Non-deterministic (which thread compresses depends on timing); the
// data are fixed.
#include "od_support.h"

#include <thread>

using namespace odtest;

namespace {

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

}  // namespace
