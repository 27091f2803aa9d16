// rasod_send_od of 64 MiB from this process (a registered producer) to a
// requester process through the host bus, in one run: compressed at the
// default level against zlib's deflate alone on the same data at the same
// level (goal: at least zlib's rate, for two texts: log lines, and a table
// of counters), and the plain path against the bus floor, the same bytes
// in messages of the same size sent raw to a peer that only acknowledges
// (goal: at most 1.3 times the floor's time), the two interleaved in each
// iteration so that both see the machine in the same state.
#include "bench_support.h"
#include "channel/channel.h"
#include "od/od.h"
#include "platform/debug.h"

#include <ruved/rasod.h>

#include <zlib.h>

#include <chrono>

namespace {

using namespace benchbus;

constexpr size_t kSize = 64u << 20;
constexpr uint32_t kFloorType = 0x78;

std::vector<uint8_t> text;      // log lines
std::vector<uint8_t> counters;  // a table of counters
int32_t producer = -1;
uint32_t next_did = 1;

// Log-like lines: a counter, a port, a state and two counters.
std::vector<uint8_t> log_text(size_t n) {
    std::vector<uint8_t> v;
    v.reserve(n + 128);
    uint32_t x = 1;
    char line[128];
    for (int i = 0; v.size() < n; ++i) {
        x = x * 1103515245u + 12345u;
        const int len =
            std::snprintf(line, sizeof line, "%08d port %u state %s rx=%u tx=%u\n", i, x >> 27,
                          (x >> 8 & 1) != 0 ? "up" : "down", x >> 12 & 0xFFFF, x & 0xFFF);
        v.insert(v.end(), line, line + len);
    }
    v.resize(n);
    return v;
}

// A dump of per-port counters in hex columns, as a daemon's table reads.
std::vector<uint8_t> counter_table(size_t n) {
    std::vector<uint8_t> v;
    v.reserve(n + 128);
    uint32_t x = 3;
    char line[128];
    for (uint32_t port = 0; v.size() < n; ++port) {
        x = x * 1664525u + 1013904223u;
        const int len =
            std::snprintf(line, sizeof line, "%5u %08x %08x %08x %04x %s\n", port % 4096, x,
                          x ^ (x >> 7), port * 2654435761u, x >> 20, (x & 3) != 0 ? "ok" : "err");
        v.insert(v.end(), line, line + len);
    }
    v.resize(n);
    return v;
}

const std::vector<uint8_t> &text_of(int64_t which) { return which == 0 ? text : counters; }

// The requester process: counts what reaches its client callback.
int32_t count_cb(void *, const rasod_cbinfo *) { return 0; }

[[noreturn]] void requester() {
    rasc_iscfd = -1;
    rasod_regrec r{};
    std::strcpy(r.class_, "bench-req");
    r.mid = 300;
    r.client_cb = count_cb;
    if (rasod_register(&r) != 0 || rasc_iscfd < 0) _exit(1);
    for (;;) pause();
}

// The floor's peer: acknowledges every request with size 0.
int32_t floor_isch = -1;
int32_t ack_rreq(void *, isc_msg_t *msg, int32_t reqh) {
    msg->sz = 0;
    msg->cop = 0;
    isc_send_reply(floor_isch, msg, reqh);
    return 0;
}
const isc_ops_t ack_ops = {ack_rreq, no_rrep, no_none};
isc_regdesc_t floor_desc;

[[noreturn]] void floor_peer() {
    std::strcpy(reinterpret_cast<char *>(floor_desc.ident), "bench-floor");
    floor_desc.ops = &ack_ops;
    floor_isch = isc_register(4, &floor_desc, 0);
    const isc_subent_t e{kFloorType, 0, 0, 0};
    if (floor_isch < 0 || isc_subscribe(floor_isch, 1, &e) != 0) _exit(1);
    const int fd = isc_get_fd();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) > 0) isc_serve(fd, 0, 0);
    }
}

bool setup(std::string *why) {
    if (!start_broker(why)) return false;
    fork_into(requester);
    fork_into(floor_peer);
    if (!await_subscriber(RASOD_DATA) || !await_subscriber(kFloorType))
        return *why = "peers did not subscribe", false;
    text = log_text(kSize);
    counters = counter_table(kSize);
    ruved::detail::set_dbg_level(10);  // the plain runs' "deflateInit" failures are expected
    rasod_regrec r{};
    std::strcpy(r.class_, "bench-prod");
    r.mid = 175;
    r.server_cb = [](void *, const rasod_req *) { return 0; };
    producer = rasod_register(&r);
    if (producer != 0) return *why = "cannot register the producer", false;
    return true;
}

// Sends data as one on-demand data set at zlib level (-1 the default);
// false unless the send returned want and the set ended.
bool send_one(const std::vector<uint8_t> &data, int32_t level, int32_t want) {
    ruved::detail::zl_set(level);
    const rasod_od od = {static_cast<int32_t>(kSize), data.data(), next_did++};
    const bool ok = rasod_send_od(static_cast<uint32_t>(producer), &od) == want &&
                    rasod_od_end(RASOD_ODH2APP(static_cast<uint32_t>(producer)),
                                 static_cast<int32_t>(od.did)) == 0;
    ruved::detail::zl_set(-1);
    return ok;
}

// The bus floor: the log lines in messages of the data's size to a peer that
// only acknowledges; false when a send failed.
bool floor_one(std::vector<uint8_t> &msg) {
    uint32_t reply = 0;
    for (size_t off = 0; off < kSize; off += RASOD_MAXDATA) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(kSize - off, RASOD_MAXDATA));
        std::memcpy(msg.data() + RASOD_HSZ, text.data() + off, chunk);
        isc_msg_t m{kFloorType, 1, 0, static_cast<uint32_t>(RASOD_HSZ + chunk), {}, msg.data()};
        isc_msg_t rp{0, 0, 0, 4, {}, &reply};
        isc_reqopt_t opt{10, 0, &rp};
        if (isc_send_request(ruved::detail::isch_get(), &m, &opt) != 0) return false;
    }
    return true;
}

void BM_OdCompressed(benchmark::State &state) {
    const std::vector<uint8_t> &data = text_of(state.range(0));
    for (auto _ : state)
        if (!send_one(data, -1, 0)) {
            state.SkipWithError("rasod_send_od failed");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_ZlibDeflate(benchmark::State &state) {
    std::vector<uint8_t> out(RASOD_MAXDATA);
    const std::vector<uint8_t> &data = text_of(state.range(0));
    for (auto _ : state) {
        z_stream zs{};
        deflateInit(&zs, Z_DEFAULT_COMPRESSION);
        zs.next_in = const_cast<Bytef *>(data.data());
        zs.avail_in = static_cast<uInt>(kSize);
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, Z_FINISH);
            benchmark::DoNotOptimize(out.data());
        } while (zs.avail_out == 0);
        deflateEnd(&zs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Each iteration sends the log lines plain and through the bus floor, in
// turns first; their times are summed apart. A level zlib refuses makes
// every send plain (a whole plain transfer is a success).
void BM_PlainAndBusInterleaved(benchmark::State &state) {
    std::vector<uint8_t> msg(RASOD_MAXMSG);
    using Clock = std::chrono::steady_clock;
    Clock::duration plain{}, bus{};
    bool plain_first = true;
    for (auto _ : state) {
        for (int leg = 0; leg < 2; ++leg) {
            const bool is_plain = (leg == 0) == plain_first;
            const auto t0 = Clock::now();
            const bool ok = is_plain ? send_one(text, 12, 0) : floor_one(msg);
            (is_plain ? plain : bus) += Clock::now() - t0;
            if (!ok) {
                state.SkipWithError(is_plain ? "rasod_send_od failed" : "bus send failed");
                return;
            }
        }
        plain_first = !plain_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = std::chrono::duration<double, std::milli>(plain).count() / n;
    state.counters["bus_ms"] = std::chrono::duration<double, std::milli>(bus).count() / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kSize));
}

// Argument: the text (0 log lines, 1 counters); the two alternate.
BENCHMARK(BM_OdCompressed)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_ZlibDeflate)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PlainAndBusInterleaved)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4);

}  // namespace

int main(int argc, char **argv) {
    return run(argc, argv, "bench_od", setup, [](std::map<std::string, double> &ns) {
        const double mib = static_cast<double>(kSize) / (1 << 20);
        const double od_plain = ns["BM_PlainAndBusInterleaved/plain_ms"],
                     bus = ns["BM_PlainAndBusInterleaved/bus_ms"];
        for (const char *t : {"0", "1"}) {
            const double od_z = ns[std::string("BM_OdCompressed/") + t],
                         zlib = ns[std::string("BM_ZlibDeflate/") + t];
            if (od_z > 0 && zlib > 0)
                std::printf(
                    "compressed, %s: rasod_send_od %.1f MiB/s, deflate alone %.1f MiB/s, ratio "
                    "%.2f (goal >= 1.0)\n",
                    *t == '0' ? "log lines" : "counters", mib / (od_z / 1e3), mib / (zlib / 1e3),
                    zlib / od_z);
        }
        if (od_plain > 0 && bus > 0)
            std::printf(
                "plain, interleaved with the bus floor: rasod_send_od %.0f ms, bus floor %.0f ms, "
                "ratio %.2f (goal <= 1.3)\n",
                od_plain, bus, od_plain / bus);
    });
}
