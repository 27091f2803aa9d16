// On-demand data and real-time trace between real processes over a real
// broker, each process served by the library's own service thread: whole
// dumps compressed and plain, a producer killed in the middle of a transfer,
// malformed data messages from a rogue peer while a good transfer
// completes, and a trace stream from a traced process to a trace daemon on
// a command line's request. The requests wait four seconds and more, so the
// cases take seconds each.
#include "od_support.h"

#include "platform/debug.h"

#include <ruved/rasc.h>

#include <map>

using namespace odtest;

namespace {

// Producer and requester each build the expected bytes with log_text(kDumpSize) in their own
// process, so both must use this size or whole_ok turns false.
constexpr int32_t kDumpSize = 70000;

// How a producer answers a dump request.
enum class Serve { Whole, DieMidway };

// What a producer reports through its pipe: the result of rasod_send_od.
int32_t g_send_rc;
const Pipe *g_report = nullptr;
Serve g_serve = Serve::Whole;
std::vector<uint8_t> g_src;

// Runs in the producer process for a dump request, while its main thread only pauses. Whole sends
// a full data id 1 and an empty data id 2, then reports both results in that order, so a test's
// first read of the pipe is the result for data id 1.
int32_t producer_cb(void *, const rasod_req *) {
    if (g_serve == Serve::DieMidway) {
        // Data id 1 begun, data id 3 sent, and the process dies before
        // either is ended.
        rasod_od_begin(RASOD_ODH2APP(0), 1);
        const rasod_od part = {kDumpSize, g_src.data(), 3};
        (void)rasod_send_od(0, &part);
        // SIGKILL cannot be caught, so no cleanup code gets the chance to end the open data ids.
        raise(SIGKILL);
    }
    const rasod_od whole = {kDumpSize, g_src.data(), 1};
    const rasod_od empty = {0, nullptr, 2};
    g_send_rc = rasod_send_od(0, &whole);
    g_report->put(g_send_rc);
    g_report->put(rasod_send_od(0, &empty));
    return 0;
}

// Starts a producer process "prod"/unit; returns once it has subscribed.
pid_t start_producer(const char *unit, Serve how, const Pipe &report) {
    Pipe ready;
    const pid_t pid = spawn([&] {
        // The globals are set before rasod_register, because a request may reach producer_cb as
        // soon as the registration exists.
        g_serve = how;
        g_report = &report;
        g_src = log_text(kDumpSize);
        rasc_iscfd = -1;  // the library serves the connection
        rasod_regrec r = regrec("prod", unit, 1, 175);
        r.server_cb = producer_cb;
        CHILD_CHECK(rasod_register(&r) == 0);
        ready.put(1);
        // The process has to stay alive to answer requests. It ends when TearDown stops it or when
        // producer_cb kills it.
        for (;;) pause();
        return 0;
    });
    int one = 0;
    // ASSERT_TRUE needs a function returning void, so the failure is only recorded here and the
    // caller still gets the pid to stop.
    if (!ready.get(&one)) ADD_FAILURE() << "producer did not start";
    return pid;
}

// The requester's collection: per did, the data messages' payloads and
// flags, and whether anything malformed reached the callback.
struct Collected {
    std::map<uint32_t, std::vector<uint8_t>> bytes;
    std::map<uint32_t, bool> compressed;
    int begins = 0, ends = 0, bad = 0;
};
// Filled by collect_cb and read once rasod_request_od has returned. Each request_dump starts a new
// process, so every request begins with an empty collection.
Collected g_col;

int32_t collect_cb(void *, const rasod_cbinfo *info) {
    const auto *dh = reinterpret_cast<const uint8_t *>(info->hdr);
    const auto word = [&](size_t off) {
        return ntohl(*reinterpret_cast<const uint32_t *>(dh + off));
    };
    // A message that fails these checks is counted in bad but still goes through the switch below,
    // so begins, ends and bytes may include it.
    if (dh[0] != 1 || dh[1] != 0x12 || (dh[2] == 0 && dh[3] == 0) ||
        info->len != 92 + word(offsetof(rasod_dhdr, dsz4)))
        ++g_col.bad;
    switch (dh[offsetof(rasod_dhdr, att)]) {
        case RASOD_ATT_DID_BEGIN:
            ++g_col.begins;
            break;
        case RASOD_ATT_DID_END:
            ++g_col.ends;
            break;
        case RASOD_ATT_DATA: {
            const uint8_t *d = dh + sizeof(rasod_dhdr);
            // Payloads of one data id are joined in order of arrival with nothing to tell senders
            // apart. Two producers answering the same request would mix their bytes, so each test
            // keeps only one alive.
            std::vector<uint8_t> &v = g_col.bytes[info->did];
            v.insert(v.end(), d, d + word(offsetof(rasod_dhdr, dsz)));
            // The flags are the upper 16 bits of dseq: 0x00030005 gives 3. The shift binds tighter
            // than the mask. Each data message overwrites the entry, so the last one decides how
            // the whole data id is read.
            g_col.compressed[info->did] =
                (word(offsetof(rasod_dhdr, dseq)) >> 16 & RASOD_DSEQ_Z) != 0;
            break;
        }
        default:
            break;
    }
    return 0;
}

// What a requester reports.
struct Result {
    // This crosses from one process to another through a Pipe, so it holds plain numbers only; a
    // pointer or container would mean nothing on the other side.
    int32_t rc;
    double secs;
    int begins, ends, bad;
    int32_t whole_ok;  // did 1 inflated (or plain) equals the source
    int32_t empty_ok;  // did 2 is empty
};

// Runs a requester process that asks every producer with level zl and
// time-out to; rogue, when set, runs in the requester's parent meanwhile.
Result request_dump(uint32_t zl, int32_t to, const std::function<void()> &meanwhile = {}) {
    // The requester signals ready once it is registered, then sends its request. The parent runs
    // meanwhile at that point, so it overlaps the request's wait of four seconds or more, and only
    // then collects the result.
    Pipe out, ready;
    const pid_t pid = spawn([&] {
        rasc_iscfd = -1;
        rasod_regrec r = regrec("oddump", "9", 0, 300);
        r.client_cb = collect_cb;
        CHILD_CHECK(rasod_register(&r) == 0);
        ready.put(1);
        const rasod_req req =
            dump_req(RASOD_FLG_ANYSVR | RASOD_FLG_ANYMID | RASOD_FLG_ZL(zl), nullptr, 0, 1, to);
        const double t0 = now_s();
        Result res{};
        res.rc = rasod_request_od(0, &req);
        res.secs = now_s() - t0;
        res.begins = g_col.begins;
        res.ends = g_col.ends;
        res.bad = g_col.bad;
        // A data id that never arrived gives an empty vector and a false compressed flag here, so
        // whole_ok comes out 0 and nothing throws.
        std::vector<uint8_t> whole = g_col.bytes[1];
        if (g_col.compressed[1]) {
            std::vector<uint8_t> z = whole;
            whole.clear();
            // After a failed inflate, partial output is dropped so that it cannot be compared with
            // the source.
            if (!inflate_all(z, &whole)) whole.clear();
        }
        res.whole_ok = whole == log_text(kDumpSize);
        std::vector<uint8_t> empty;
        // An empty data id sent compressed still carries a stream, one that inflates to nothing.
        // Without that stream the flag is false and so is empty_ok, which therefore says nothing
        // about a plain transfer.
        res.empty_ok = g_col.compressed[2] && inflate_all(g_col.bytes[2], &empty) && empty.empty();
        out.put(res);
        return 0;
    });
    int one = 0;
    EXPECT_TRUE(ready.get(&one));
    if (meanwhile) meanwhile();
    Result res{};
    EXPECT_TRUE(out.get(&res, 60));
    EXPECT_EQ(wait_child(pid), 0);
    return res;
}

// The broker starts before any process that needs it and outlives them: TearDown stops everything
// in procs, and the broker member is destroyed afterwards. Processes that pause for ever must be
// added to procs.
class OdEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { broker.start(); }
    void TearDown() override {
        for (pid_t p : procs) stop_peer(p);
    }
    Broker broker;
    std::vector<pid_t> procs;
};

TEST_F(OdEndToEnd, DumpArrivesWholeCompressed) {
    Pipe report;
    procs.push_back(start_producer("u1", Serve::Whole, report));
    const Result r = request_dump(0, 5);
    EXPECT_EQ(r.rc, 0);
    EXPECT_GE(r.secs, 4.0);
    // The time-out passed is 5, so a finish under 4.9 shows that the request ended because the
    // dump was complete.
    EXPECT_LT(r.secs, 4.9) << "complete at the first look";
    EXPECT_EQ(r.begins, 2);
    EXPECT_EQ(r.ends, 2) << "the handler ended both data ids";
    EXPECT_EQ(r.bad, 0);
    EXPECT_TRUE(r.whole_ok);
    EXPECT_TRUE(r.empty_ok);
    int32_t rc = 1;
    ASSERT_TRUE(report.get(&rc));
    EXPECT_EQ(rc, 0) << "sent compressed";
}

TEST_F(OdEndToEnd, LevelTwelveSendsPlainlyAndSucceeds) {
    Pipe report;
    procs.push_back(start_producer("u1", Serve::Whole, report));
    const Result r = request_dump(12, 5);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.whole_ok);
    int32_t rc = 1;
    ASSERT_TRUE(report.get(&rc));
    // Unlike a send that falls back to plain because the buffer is busy, which returns -1, a plain
    // send asked for by the level returns 0.
    EXPECT_EQ(rc, 0) << "sent plainly, and arrived whole";
}

TEST_F(OdEndToEnd, ProducerKilledMidTransferEndsInTheTimeOutAndTheNextRequestWorks) {
    Pipe report;
    const pid_t dying = start_producer("u1", Serve::DieMidway, report);
    const Result cut = request_dump(0, 2);
    EXPECT_EQ(cut.rc, -1);
    // The four-second wait plus the time-out of 2 gives the 6.0. The two begins are data ids 1 and
    // 3, neither of which was ended.
    EXPECT_GE(cut.secs, 6.0);
    EXPECT_EQ(cut.begins, 2);
    EXPECT_EQ(cut.ends, 0);
    // Death by a signal is reported as 1000 plus its number, here 1009. The process is waited for
    // here, so it is not put in procs.
    EXPECT_EQ(wait_child(dying), 1000 + SIGKILL);

    procs.push_back(start_producer("u2", Serve::Whole, report));
    const Result next = request_dump(0, 5);
    EXPECT_EQ(next.rc, 0);
    EXPECT_TRUE(next.whole_ok);
}

TEST_F(OdEndToEnd, MalformedDataIsRefusedWhileAGoodTransferCompletes) {
    Pipe report;
    procs.push_back(start_producer("u1", Serve::Whole, report));
    Pipe rogue_done;
    const Result r = request_dump(0, 5, [&] {
        procs.push_back(spawn([&] {
            CHILD_CHECK(join_bus("rogue") >= 0);
            const rasod_regrec who = regrec("rogue", "1", 1, 175);
            std::vector<OdMsg> bad;
            // Four different defects: a message of 151 bytes in both buffer and header, a header
            // size changed to 156 while the buffer keeps its length, an altered byte 61, and a
            // sender record built with 0 where who has 175.
            bad.push_back(od_msg(RASOD_DATA, who, 1, RASOD_ATT_DATA, 0));
            bad.back().buf.resize(151);
            bad.back().hdr.sz = 151;
            bad.push_back(od_msg(RASOD_DATA, who, 1, RASOD_ATT_DATA, 8));
            bad.back().hdr.sz = 156;
            bad.push_back(od_msg(RASOD_DATA, who, 1, RASOD_ATT_DID_BEGIN, 20));
            bad.back().buf[61] = 0x21;
            bad.push_back(
                od_msg(RASOD_DATA, regrec("rogue", "1", 1, 0), 1, RASOD_ATT_DID_BEGIN, 20));
            int answered = 0;
            for (OdMsg &m : bad) {
                isc_msg_t rp{0, 0, 0, 0, {}, nullptr};
                isc_reqopt_t opt{10, 0, &rp};
                // rp.sz starts at 0, so a failed send would look like a refusal if the return
                // value were not checked as well.
                if (isc_send_request(bustest::detail::g_isch, m.msg(), &opt) == 0 && rp.sz == 0)
                    ++answered;
            }
            rogue_done.put(answered);
            for (;;) pause();
            return 0;
        }));
    });
    int answered = 0;
    ASSERT_TRUE(rogue_done.get(&answered));
    EXPECT_EQ(answered, 4) << "each malformed message is answered with size 0";
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.bad, 0) << "no malformed message reached the callback";
    EXPECT_TRUE(r.whole_ok);
}

// The trace daemon's view of one stream.
struct TraceSeen {
    uint32_t kinds[16];
    uint32_t atts[16];
    int n;
    int32_t data_ok;
};
TraceSeen g_trace;
std::vector<uint8_t> g_trace_bytes;
const Pipe *g_trace_out = nullptr;

int32_t daemon_cb(uint32_t kind, const trace_rt_rec *rec) {
    // Records past the sixteenth are not noted, so n stops at 16; the data and close handling
    // below still runs for them.
    if (g_trace.n < 16) {
        g_trace.kinds[g_trace.n] = kind;
        // 0xFF marks a record without a header, which the test expects for the open and close
        // records.
        g_trace.atts[g_trace.n] = rec->hdr != nullptr ? rec->hdr->att : 0xFF;
        ++g_trace.n;
    }
    if (kind == ISC_RASTRACE_DATA && rec->hdr->att == RASOD_ATT_DATA) {
        const auto *d = reinterpret_cast<const uint8_t *>(rec->hdr) + sizeof(rasod_dhdr);
        g_trace_bytes.insert(g_trace_bytes.end(), d, d + ntohl(rec->hdr->dsz));
    }
    // The stream can be inflated only once it is complete, so the check and the single report to
    // the test wait for the close. The 175 and 4 are the values the command line passes to
    // trace_rt_req.
    if (kind == ISC_RASTRACE_CLOSE) {
        std::vector<uint8_t> out;
        g_trace.data_ok = inflate_all(g_trace_bytes, &out) && out == log_text(5000, 3) &&
                          rec->mid == 175 && rec->subid == 4;
        g_trace_out->put(g_trace);
    }
    return 0;
}

int32_t library_cb(uint32_t, const trace_rt_rec *rec) {
    // daemon_cb rebuilds the same text to compare with, so the arguments 5000 and 3 must match in
    // both places.
    const std::vector<uint8_t> data = log_text(5000, 3);
    rasod_od od = {static_cast<int32_t>(data.size()), data.data(), 0};
    trace_rt_resp(rec, &od);
    return 0;
}

TEST_F(OdEndToEnd, TraceStreamsFromTheTracedProcessToTheDaemonOnRequest) {
    Pipe ready, seen;
    // Set before the daemon is spawned, so that its process starts with the pointer in place.
    g_trace_out = &seen;
    procs.push_back(spawn([&] {
        rasod_regrec d = regrec("trcd", "1", 0, 175);
        d.kind = RASOD_KIND_TRACE;
        d.trace_client_cb = daemon_cb;
        CHILD_CHECK(trace_rt_register(&d) == 0);
        ready.put(1);
        for (;;) pause();
        return 0;
    }));
    procs.push_back(spawn([&] {
        rasod_regrec l = regrec("traced", "2", 0, 175);
        l.kind = RASOD_KIND_TRACE;
        l.trace_server_cb = library_cb;
        CHILD_CHECK(trace_rt_register(&l) == 0);
        ready.put(2);
        for (;;) pause();
        return 0;
    }));
    int one = 0;
    // Two reads, one for each process, in whichever order they become ready. The request must not
    // go out before both are registered.
    ASSERT_TRUE(ready.get(&one));
    ASSERT_TRUE(ready.get(&one));
    EXPECT_EQ(run_child([] {
                  const rasod_regrec cli = regrec("trccli", "3", 0, 175);
                  CHILD_CHECK(trace_rt_register(&cli) == 0);
                  return trace_rt_req(175, 4) == 0 ? 0 : 1;
              }),
              0);
    TraceSeen t{};
    ASSERT_TRUE(seen.get(&t, 20));
    const uint32_t kinds[] = {ISC_RASTRACE_OPEN, ISC_RASTRACE_DATA, ISC_RASTRACE_DATA,
                              ISC_RASTRACE_DATA, ISC_RASTRACE_DATA, ISC_RASTRACE_DATA,
                              ISC_RASTRACE_CLOSE};
    const uint32_t atts[] = {0xFF,
                             RASOD_ATT_META_BEGIN,
                             RASOD_ATT_DID_BEGIN,
                             RASOD_ATT_DATA,
                             RASOD_ATT_DID_END,
                             RASOD_ATT_META_END,
                             0xFF};
    // One trace_rt_resp call accounts for the five data records between open and close. A wrong
    // count stops the test before the loop compares entries that were never filled.
    ASSERT_EQ(t.n, 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(t.kinds[i], kinds[i]) << i;
        EXPECT_EQ(t.atts[i], atts[i]) << i;
    }
    EXPECT_TRUE(t.data_ok);
}

}  // namespace
