// Round trip of a 16,716-byte request and a 16,716-byte reply between two
// processes through the host message bus (two hops through the broker),
// against the same exchange over a direct SOCK_SEQPACKET socketpair, both in
// one run. Prints both and their ratio; the goal is a ratio of 2.5 or less.
#include "bench_support.h"

#include <sys/socket.h>

namespace {

using namespace benchbus;

constexpr size_t kSize = 16716;
constexpr uint32_t kType = kEchoType;

int direct_fd = -1;

[[noreturn]] void direct_server(int fd) {
    std::vector<char> buf(kSize);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0 || send(fd, buf.data(), static_cast<size_t>(n), 0) != n) _exit(0);
    }
}

bool setup(std::string *why) {
    if (!start(why)) return false;
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0) return *why = "socketpair", false;
    fork_into([&] {
        close(sp[0]);
        direct_server(sp[1]);
    });
    close(sp[1]);
    direct_fd = sp[0];
    return true;
}

void BM_BusRoundTrip(benchmark::State &state) {
    std::vector<char> q(kSize, 'q'), a(kSize);
    isc_msg_t msg{kType, 1, 0, kSize, {}, q.data()};
    for (auto _ : state) {
        isc_msg_t rp{0, 0, 0, kSize, {}, a.data()};
        isc_reqopt_t opt{10, 0, &rp};
        if (isc_send_request(isch, &msg, &opt) != 0 || rp.sz != kSize) {
            state.SkipWithError("bus round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kSize);
}

void BM_DirectRoundTrip(benchmark::State &state) {
    std::vector<char> q(kSize, 'q'), a(kSize);
    for (auto _ : state) {
        if (send(direct_fd, q.data(), kSize, 0) != static_cast<ssize_t>(kSize) ||
            recv(direct_fd, a.data(), kSize, 0) != static_cast<ssize_t>(kSize)) {
            state.SkipWithError("direct round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kSize);
}

BENCHMARK(BM_BusRoundTrip)->UseRealTime();
BENCHMARK(BM_DirectRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return run(argc, argv, "bench_bus", setup, [](std::map<std::string, double> &ns) {
        const double bus = ns["BM_BusRoundTrip"], direct = ns["BM_DirectRoundTrip"];
        if (bus > 0 && direct > 0)
            std::printf("bus round trip %.1f us, direct %.1f us, ratio %.2f (goal <= 2.5)\n",
                        bus / 1000, direct / 1000, bus / direct);
    });
}
