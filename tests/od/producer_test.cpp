// The producer over a real broker: what rasod_send_od, the begin/end and
// meta operations and the dump request handler put on the bus, as a
// recorder process subscribed to the data kinds keeps it. Each case runs
// the producer in a child of its own (the library's state is per process);
// the parent checks the recorded messages.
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

int32_t ok_cb(void *, const rasod_req *) { return 0; }

class ProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker.start();
        rec = std::make_unique<Recorder>(broker,
                                         std::vector<uint32_t>{RASOD_DATA, ISC_RASTRACE_DATA});
    }
    // Runs fn in a child registered as producer prod (handle 0).
    int as_producer(const std::function<int(int32_t odh)> &fn,
                    rasod_regrec prod = regrec("prod", "u1", 1, 175)) {
        return run_child([&] {
            if (prod.server_cb == nullptr) prod.server_cb = ok_cb;
            const int32_t odh = rasod_register(&prod);
            CHILD_CHECK(odh == 0);
            return fn(odh);
        });
    }
    // The dump request message asking for zl (dispatched with tid).
    static OdMsg request(uint32_t flg, const rasod_regrec *svr, uint32_t mid, uint32_t tid) {
        OdMsg m;
        m.buf.assign(RASOD_REQ_SIZE, 0);
        put32(m.buf.data(), 1);
        put32(m.buf.data() + 56, RASOD_REQ_DUMP);
        const rasod_req r = dump_req(flg, svr, mid, 9, 5);
        std::memcpy(m.buf.data() + 60, &r, sizeof r);
        m.hdr = {RASOD_REQ_DUMP, tid, 0, RASOD_REQ_SIZE, {}, nullptr};
        return m;
    }
    Broker broker;
    std::unique_ptr<Recorder> rec;
};

// The blocks of one data id's data messages in dseq order.
std::vector<Rec> data_of(const std::vector<Rec> &all) {
    std::vector<Rec> out;
    for (const Rec &r : all)
        if (r.att() == RASOD_ATT_DATA) out.push_back(r);
    return out;
}

TEST(OdFormats, HandlesTagsAndMetaRecords) {
    EXPECT_EQ(RASOD_ODH2APP(30), &rasod_apps[30]);
    EXPECT_EQ(RASOD_ODH2APP(31), nullptr);
    EXPECT_EQ(RASOD_ODH2APP(static_cast<uint32_t>(-1)), nullptr);
    EXPECT_STREQ(rasod_modtag(0), "UNKN");
    EXPECT_STREQ(rasod_modtag(331), "UNKN");
    EXPECT_STREQ(rasod_modtag(-5), "UNKN");
    EXPECT_STREQ(rasod_modtag(175), "TP");

    rasod_meta m;
    std::memset(&m, 0x77, sizeof m);
    RASOD_DMETA(&m, 2, "ABCDEFGHIJKL");
    EXPECT_EQ(std::string(m.name, 10), "ABCDEFGHIJ") << "a long name fills the field without a NUL";
    EXPECT_EQ(m.mver, 1);
    EXPECT_EQ(m.kind, 2);
    RASOD_DMETA(&m, 0, "TP");
    EXPECT_EQ(std::string(m.name, 10), std::string("TP\0\0\0\0\0\0\0\0", 10));
}

TEST(OdFormats, DataHeaderFieldsAreBigEndianAndTheCounterAdvances) {
    rasod_app app{};
    app.reg = regrec("prod", "u1", 0x01020304, 65537);
    app.dseq = 0x1FFFF;  // beyond 16 bits the counter falls on the flag bits
    uint8_t dh[sizeof(rasod_dhdr)];
    std::memset(dh, 0xEE, sizeof dh);
    RASOD_DHDR(dh, &app, 0xA1B2C3D4, 5, RASOD_ATT_DATA, RASOD_DSEQ_Z, 9);
    EXPECT_EQ(app.dseq, 0x20000u);
    const auto w = [&](size_t off) { return ntohl(*reinterpret_cast<uint32_t *>(dh + off)); };
    EXPECT_EQ(dh[0], 1);
    EXPECT_EQ(dh[1], 0x12);
    EXPECT_EQ(dh[2] << 8 | dh[3], 1) << "the low 16 bits of mid 65537";
    EXPECT_EQ(w(4 + 32), 0x01020304u) << "num big-endian";
    EXPECT_EQ(w(offsetof(rasod_dhdr, did)), 0xA1B2C3D4u);
    EXPECT_EQ(w(offsetof(rasod_dhdr, dseq)), (RASOD_DSEQ_Z << 16 | 0x1FFFFu));
    EXPECT_EQ(w(offsetof(rasod_dhdr, dsz)), 5u);
    EXPECT_EQ(w(offsetof(rasod_dhdr, dsz4)), 8u);
    EXPECT_EQ(w(offsetof(rasod_dhdr, zdsz)), 9u);
    EXPECT_EQ(w(offsetof(rasod_dhdr, zdsz4)), 12u);
    EXPECT_EQ(dh[offsetof(rasod_dhdr, att)], RASOD_ATT_DATA);
    EXPECT_EQ(dh[89], 0xEE) << "reserved bytes are not written";
}

TEST_F(ProducerTest, PlainDumpOf70000BytesComesInThreeBlocks) {
    const std::vector<uint8_t> src = log_text(70000);
    EXPECT_EQ(as_producer([&](int32_t odh) {
                  OdMsg req = request(RASOD_FLG_ZL(12), nullptr, 0, 0);  // matches nothing, sets zl
                  CHILD_CHECK(rasod_req_dump(req.msg()));
                  const rasod_od od = {70000, src.data(), 0x51};
                  return rasod_send_od(static_cast<uint32_t>(odh), &od);
              }),
              0)
        << "a level zlib refuses: sent plainly, whole, result 0";
    const std::vector<Rec> all = rec->all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].att(), RASOD_ATT_DID_BEGIN);
    EXPECT_EQ(all[0].sz, 172u);
    EXPECT_EQ(all[0].meta_name(), "TP");
    const std::vector<Rec> blocks = data_of(all);
    ASSERT_EQ(blocks.size(), 3u);
    const uint32_t sizes[] = {28672, 28672, 12656};
    std::vector<uint8_t> got;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i].dsz(), sizes[i]);
        EXPECT_EQ(blocks[i].zdsz(), sizes[i]);
        EXPECT_EQ(blocks[i].dseq() >> 16, 0u) << "no flags on plain data";
        EXPECT_EQ(blocks[i].did(), 0x51u);
        EXPECT_EQ(blocks[i].ty, RASOD_DATA);
        EXPECT_EQ(blocks[i].cop, blocks[i].dseq() + 1) << "cop is the counter after the header";
        got.insert(got.end(), blocks[i].data(), blocks[i].data() + blocks[i].dsz());
    }
    EXPECT_EQ(blocks[2].sz, 12808u);
    EXPECT_EQ(got, src);
}

// Text made half incompressible, so that its zlib stream spans several
// windows.
std::vector<uint8_t> noisy_text(size_t n) {
    std::vector<uint8_t> src = log_text(n);
    uint32_t x = 7;
    for (size_t i = 0; i < src.size(); i += 2)
        src[i] = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return src;
}

// Bytes that no compressor shrinks.
std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> src(n);
    uint32_t x = 11;
    for (uint8_t &b : src) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return src;
}

// Whatever the data, one call's compressed blocks are one zlib stream in
// sequence order, full windows but the last, with the uncompressed bytes
// they stand for adding up to the data's size: a stream within one window,
// one over several, and random bytes whose stream is larger than the data.
TEST_F(ProducerTest, CompressedDumpIsOneZlibStreamInSequenceOrder) {
    const struct {
        const char *what;
        std::vector<uint8_t> src;
    } cases[] = {
        {"one window", log_text(20000)},
        {"several windows", noisy_text(70000)},
        {"incompressible", random_bytes(400000)},
    };
    uint32_t did = 0x52;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = rec->all().size();
        EXPECT_EQ(as_producer([&](int32_t odh) {
                      const rasod_od od = {static_cast<int32_t>(c.src.size()), c.src.data(), did};
                      return rasod_send_od(static_cast<uint32_t>(odh), &od);
                  }),
                  0);
        ++did;
        std::vector<Rec> all = rec->all();
        all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(before));
        const std::vector<Rec> blocks = data_of(all);
        ASSERT_GE(blocks.size(), 1u);
        std::vector<uint8_t> z;
        uint32_t consumed = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const uint32_t flags = blocks[i].dseq() >> 16;
            EXPECT_EQ(flags, RASOD_DSEQ_Z | (i == 0 ? RASOD_DSEQ_FIRST : 0u) |
                                 (i + 1 == blocks.size() ? RASOD_DSEQ_LAST : 0u))
                << "block " << i;
            if (i > 0) {
                EXPECT_EQ(blocks[i].dseq() & 0xFFFF, (blocks[i - 1].dseq() & 0xFFFF) + 1);
            }
            if (i + 1 < blocks.size()) {
                EXPECT_EQ(blocks[i].dsz(), 28672u);
            }
            consumed += blocks[i].zdsz();
            z.insert(z.end(), blocks[i].data(), blocks[i].data() + blocks[i].dsz());
        }
        EXPECT_EQ(consumed, c.src.size());
        std::vector<uint8_t> out;
        ASSERT_TRUE(inflate_all(z, &out));
        EXPECT_EQ(out, c.src);
    }
}

// A send that fails inside the compressed stream. Before any compressed
// block is out the data go plainly instead and arrive whole (result 0);
// after one is out the receiver holds part of a zlib stream, so the data
// id has failed (-1) and no plain copy follows the partial stream.
TEST_F(ProducerTest, ASendFailingInTheCompressedStream) {
    const std::vector<uint8_t> src = noisy_text(70000);
    struct Case {
        uint32_t sends_before;  // sends that go through: the DID begin, then blocks
        int32_t rc;
        size_t compressed, plain_bytes;
    } cases[] = {{1, 0, 0, 70000}, {2, -1, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sends_before);
        const size_t before = rec->all().size();
        EXPECT_EQ(as_producer([&](int32_t odh) {
                      const rasod_od od = {70000, src.data(), 0x54};
                      isc_host_fail_send(c.sends_before, ISC_ERR_BUSY);
                      return rasod_send_od(static_cast<uint32_t>(odh), &od) == c.rc ? 0 : 1;
                  }),
                  0);
        std::vector<Rec> all = rec->all();
        all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(before));
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all[0].att(), RASOD_ATT_DID_BEGIN);
        size_t compressed = 0;
        std::vector<uint8_t> plain;
        for (const Rec &r : data_of(all)) {
            if ((r.dseq() >> 16 & RASOD_DSEQ_Z) != 0)
                ++compressed;
            else
                plain.insert(plain.end(), r.data(), r.data() + r.dsz());
        }
        EXPECT_EQ(compressed, c.compressed);
        EXPECT_EQ(plain.size(), c.plain_bytes);
        if (c.plain_bytes != 0) {
            EXPECT_EQ(plain, src);
        }
    }
}

TEST_F(ProducerTest, EmptyDataIsOneCompressedEmptyStream) {
    EXPECT_EQ(as_producer([&](int32_t odh) {
                  const rasod_od od = {0, nullptr, 0x53};
                  return rasod_send_od(static_cast<uint32_t>(odh), &od);
              }),
              0);
    const std::vector<Rec> all = rec->all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].att(), RASOD_ATT_DID_BEGIN);
    EXPECT_EQ(all[1].att(), RASOD_ATT_DATA);
    EXPECT_EQ(all[1].dseq() >> 16, 0x7u);
    EXPECT_EQ(all[1].zdsz(), 0u);
    std::vector<uint8_t> z(all[1].data(), all[1].data() + all[1].dsz()), out;
    EXPECT_TRUE(inflate_all(z, &out));
    EXPECT_TRUE(out.empty());
}

TEST_F(ProducerTest, BadDataIsRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(as_producer([&](int32_t odh) {
                  const rasod_od neg = {-1, "x", 0x60};
                  const rasod_od missing = {10, nullptr, 0x61};
                  CHILD_CHECK(rasod_send_od(static_cast<uint32_t>(odh), &neg) == -1);
                  CHILD_CHECK(rasod_send_od(static_cast<uint32_t>(odh), &missing) == -1);
                  CHILD_CHECK(rasod_send_od(31, &neg) == -1);
                  CHILD_CHECK(rasod_send_od(5, &neg) == -1);  // a free handle sends nothing
                  return 0;
              }),
              0);
    const std::vector<Rec> all = rec->all();
    EXPECT_TRUE(data_of(all).empty());
}

TEST_F(ProducerTest, BeginsAndEndsWithTheSlotsFull) {
    EXPECT_EQ(as_producer([&](int32_t odh) {
                  rasod_app *app = RASOD_ODH2APP(static_cast<uint32_t>(odh));
                  CHILD_CHECK(rasod_od_end(app, 7) == -1);    // never begun: nothing sent
                  CHILD_CHECK(rasod_od_begin(app, -1) == 0);  // the free marker "is" open
                  for (int32_t did = 100; did < 132; ++did)
                      CHILD_CHECK(rasod_od_begin(app, did) == 0);
                  CHILD_CHECK(rasod_od_begin(app, 100) == 0);   // already open: no second begin
                  CHILD_CHECK(rasod_od_begin(app, 132) == -1);  // a 33rd data id
                  CHILD_CHECK(rasod_od_begin(app, -1) == -1);   // no free slot left either
                  const rasod_od od = {4, "abcd", 133};
                  CHILD_CHECK(rasod_send_od(static_cast<uint32_t>(odh), &od) == -1);
                  CHILD_CHECK(rasod_od_end(app, 131) == 0);
                  CHILD_CHECK(rasod_od_end(app, 131) == -1);
                  CHILD_CHECK(rasod_od_begin(app, 140) == 0);  // the freed slot is reused
                  CHILD_CHECK(rasod_meta_begin(app, 0) == 0 && rasod_meta_end(app, 0) == 0);
                  return 0;
              }),
              0);
    const std::vector<Rec> all = rec->all();
    ASSERT_EQ(all.size(), 32u + 1 + 1 + 2);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(all[static_cast<size_t>(i)].did(), 100u + static_cast<uint32_t>(i));
    EXPECT_EQ(all[32].att(), RASOD_ATT_DID_END);
    EXPECT_EQ(all[32].sz, 152u);
    EXPECT_EQ(all[32].did(), 131u);
    EXPECT_EQ(all[33].did(), 140u);
    EXPECT_EQ(all[34].meta_name(), "RASOD_MB");
    EXPECT_EQ(all[34].att(), RASOD_ATT_META_BEGIN);
    EXPECT_EQ(all[34].zdsz(), 0u);
    EXPECT_EQ(all[35].meta_name(), "RASOD_ME");
}

TEST_F(ProducerTest, RegistrationReusesAnIdentityAndRunsOutAt31) {
    EXPECT_EQ(
        run_child([] {
            rasod_regrec a = regrec("prod", "u1", 1, 175);
            a.server_cb = ok_cb;
            CHILD_CHECK(rasod_register(&a) == 0);
            CHILD_CHECK(rasod_register(&a) == 0);
            rasod_regrec none = regrec("none", "u1", 1, 175);
            CHILD_CHECK(rasod_register(&none) == 1);
            CHILD_CHECK(slot_record(1).cnt == 0);  // nothing registered on the channel
            for (int i = 2; i < 31; ++i) {
                rasod_regrec r = regrec("prod", "u1", 1, 1000 + i);
                CHILD_CHECK(rasod_register(&r) == i);
            }
            rasod_regrec last = regrec("prod", "u1", 1, 5000);
            CHILD_CHECK(rasod_register(&last) == -1);
            rasod_regrec empty{};  // an empty identity is a new registration, not a free handle
            CHILD_CHECK(rasod_register(&empty) == -1);
            return 0;
        }),
        0);
}

// What the server callbacks of the dump tests saw.
struct Served {
    uint32_t odh, tid, dseq;
};
const Pipe *g_served = nullptr;

int32_t two_begins_one_end(void *arg, const rasod_req *) {
    const uint32_t odh = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    rasod_app *app = RASOD_ODH2APP(odh);
    g_served->put(Served{odh, app->tid, app->dseq});
    rasod_od_begin(app, 1);
    rasod_od_begin(app, 2);
    rasod_od_end(app, 1);
    return 5;  // a failing callback still gets its open data ids ended
}

TEST_F(ProducerTest, DumpRequestSelectsServesAndClosesWhatWasLeftOpen) {
    Pipe served;
    g_served = &served;
    EXPECT_EQ(run_child([&] {
                  rasod_regrec regs[] = {regrec("prod", "u1", 1, 175), regrec("prod", "u2", 1, 175),
                                         regrec("prod", "u1", 1, 176), regrec("prod", "u1", 1, 0)};
                  for (uintptr_t h = 0; h < 4; ++h) {
                      regs[h].server_cb = two_begins_one_end;
                      regs[h].cb_arg = reinterpret_cast<void *>(h);
                      CHILD_CHECK(rasod_register(&regs[h]) == static_cast<int32_t>(h));
                      RASOD_ODH2APP(static_cast<uint32_t>(h))->dseq = 40;
                  }
                  OdMsg exact = request(0, &regs[0], 175, 4242);
                  CHILD_CHECK(rasod_req_dump(exact.msg()));
                  CHILD_CHECK(zl_get() == -1);
                  OdMsg no_tid =
                      request(RASOD_FLG_ANYSVR | RASOD_FLG_ANYMID | RASOD_FLG_ZL(3), nullptr, 0, 0);
                  CHILD_CHECK(rasod_req_dump(no_tid.msg()));
                  CHILD_CHECK(zl_get() == 3);
                  for (uint32_t h = 0; h < 4; ++h) CHILD_CHECK(RASOD_ODH2APP(h)->tid == 0);
                  OdMsg every = request(RASOD_FLG_ANYSVR | RASOD_FLG_ANYMID, nullptr, 0, 99);
                  CHILD_CHECK(rasod_req_dump(every.msg()));
                  return 0;
              }),
              0);
    std::vector<Served> seen;
    for (Served s; served.get(&s, 1);) seen.push_back(s);
    ASSERT_EQ(seen.size(), 4u) << "one for the exact match, three (mid 0 never) for flg 3";
    EXPECT_EQ(seen[0].odh, 0u);
    EXPECT_EQ(seen[0].tid, 4242u);
    EXPECT_EQ(seen[0].dseq, 0u) << "enabling restarts the counter";
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(seen[i].odh, i - 1);
        EXPECT_EQ(seen[i].tid, 99u);
    }
    const std::vector<Rec> all = rec->all();
    int ends_of_2 = 0, ends_of_1 = 0;
    for (const Rec &r : all) {
        if (r.att() != RASOD_ATT_DID_END) continue;
        (r.did() == 2 ? ends_of_2 : ends_of_1)++;
    }
    EXPECT_EQ(ends_of_1, 4) << "the callback's own ends";
    EXPECT_EQ(ends_of_2, 4) << "exactly one end from the handler per served handle";
    EXPECT_EQ(all[0].tid, 4242u) << "the messages carry the transaction";
}

// A callback that leaves data id 7 open, and makes the next send (the
// serving pass's DID end for it) fail when asked to.
bool fail_closing_end = false;
int32_t leaves_7_open(void *, const rasod_req *) {
    CHILD_CHECK(rasod_od_begin(RASOD_ODH2APP(0), 7) == 0);
    if (fail_closing_end) isc_host_fail_send(0, ISC_ERR_BUSY);
    return 0;
}

// The DID end that the serving pass sends for a data id left open fails
// after the callback has returned, with no answer to carry it: the failure
// is said, the slot is freed all the same, and the next dump begins the
// data id again and ends it.
TEST_F(ProducerTest, AClosingEndThatFailsIsSaidAndFreesItsSlot) {
    rasod_regrec prod = regrec("prod", "u1", 1, 175);
    prod.server_cb = leaves_7_open;
    EXPECT_EQ(as_producer(
                  [&](int32_t odh) {
                      OdMsg req = request(RASOD_FLG_ANYSVR | RASOD_FLG_ANYMID, nullptr, 0, 61);
                      fail_closing_end = true;
                      StdoutCapture out;
                      CHILD_CHECK(rasod_req_dump(req.msg()));
                      CHILD_CHECK(out.text().find("Fail:RASOD-E produ1:") != std::string::npos);
                      const rasod_app *app = RASOD_ODH2APP(static_cast<uint32_t>(odh));
                      CHILD_CHECK(!od_has_did(app, 7));
                      fail_closing_end = false;
                      CHILD_CHECK(rasod_req_dump(req.msg()));
                      return 0;
                  },
                  prod),
              0);
    std::vector<uint32_t> atts;
    for (const Rec &r : rec->all())
        if (r.did() == 7) atts.push_back(r.att());
    EXPECT_EQ(atts,
              (std::vector<uint32_t>{RASOD_ATT_DID_BEGIN, RASOD_ATT_DID_BEGIN, RASOD_ATT_DID_END}));
}

TEST_F(ProducerTest, SendFailuresAreReported) {
    rec.reset();  // no one takes the data: every send fails at once
    EXPECT_EQ(as_producer([&](int32_t odh) {
                  rasod_app *app = RASOD_ODH2APP(static_cast<uint32_t>(odh));
                  const rasod_od od = {100, "x", 9};
                  CHILD_CHECK(rasod_send_od(static_cast<uint32_t>(odh), &od) == -1);
                  CHILD_CHECK(rasod_od_begin(app, 9) == 0);  // the failed begin kept its slot
                  CHILD_CHECK(rasod_od_end(app, 9) == -1);
                  CHILD_CHECK(rasod_od_end(app, 9) == -1);  // ... and lost it to the failed end
                  CHILD_CHECK(rasod_meta_begin(app, 0) == -1 && rasod_meta_end(app, 0) == -1);
                  return 0;
              }),
              0);
}

}  // namespace
