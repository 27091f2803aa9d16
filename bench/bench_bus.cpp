// Round trip of a 16,716-byte request and a 16,716-byte reply between two
// processes through the host message bus (two hops through the broker),
// against the same exchange over a direct SOCK_SEQPACKET socketpair, both in
// one run. Prints both and their ratio; the goal is a ratio of 2.5 or less.
#include <tvo/isc.h>
#include <tvo/isc_host.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kSize = 16716;
constexpr uint32_t kType = 0x77;

std::vector<pid_t> children;
int32_t isch = -1;
int direct_fd = -1;

int32_t echo_rreq(void *, isc_msg_t *msg, int32_t reqh) {
    msg->cop = 0;
    isc_send_reply(isch, msg, reqh);
    return 0;
}
int32_t no_rrep(void *, isc_msg_t *, void *) { return 0; }
int32_t no_none() { return -1; }
const isc_ops_t ops = {echo_rreq, no_rrep, no_none};
isc_regdesc_t desc;

int32_t join(const char *name) {
    std::memset(&desc, 0, sizeof desc);
    std::snprintf(reinterpret_cast<char *>(desc.ident), 16, "%s", name);
    desc.ops = &ops;
    return isch = isc_register(4, &desc, 0);
}

[[noreturn]] void echo_server() {
    const isc_subent_t e{kType, 0, 0, 0};
    if (join("bench-echo") < 0 || isc_subscribe(isch, 1, &e) != 0) _exit(1);
    const int fd = isc_get_fd();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) > 0) isc_serve(fd, 0, 0);
    }
}

[[noreturn]] void direct_server(int fd) {
    std::vector<char> buf(kSize);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0 || send(fd, buf.data(), static_cast<size_t>(n), 0) != n) _exit(0);
    }
}

pid_t fork_into(void (*fn)()) {
    pid_t p = fork();
    if (p == 0) fn();
    children.push_back(p);
    return p;
}

bool setup(std::string *why) {
    char dir[] = "/tmp/bench-bus.XXXXXX";
    if (mkdtemp(dir) == nullptr) return *why = "mkdtemp", false;
    const std::string path = std::string(dir) + "/isc/isc.sock";
    setenv("ISC_SOCKET", path.c_str(), 1);
    // The broker runs in a process of its own, as iscd would.
    int ready[2];
    if (pipe(ready) != 0) return *why = "pipe", false;
    pid_t b = fork();
    if (b == 0) {
        isc_broker_t *br = isc_broker_start(path.c_str(), -1);
        char ok = br != nullptr ? 1 : 0;
        [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
        for (;;) pause();
    }
    children.push_back(b);
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 1) return *why = "broker did not start", false;
    fork_into(echo_server);
    if (join("bench-client") < 0) return *why = "cannot register", false;
    // Wait until the echo server has subscribed.
    for (int i = 0; i < 500; ++i) {
        isc_subinfo_t s;
        if (isc_list_subscribers(kType, &s, 1) == 1) break;
        usleep(10 * 1000);
    }
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0) return *why = "socketpair", false;
    pid_t d = fork();
    if (d == 0) {
        close(sp[0]);
        direct_server(sp[1]);
    }
    children.push_back(d);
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

// Console output, plus each benchmark's real time per iteration.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::string why;
    int rc = 0;
    if (!setup(&why)) {
        std::fprintf(stderr, "bench_bus: %s\n", why.c_str());
        rc = 1;
    } else {
        Recorder rec;
        benchmark::RunSpecifiedBenchmarks(&rec);
        const double bus = rec.ns["BM_BusRoundTrip"], direct = rec.ns["BM_DirectRoundTrip"];
        if (bus > 0 && direct > 0)
            std::printf("bus round trip %.1f us, direct %.1f us, ratio %.2f (goal <= 2.5)\n", bus / 1000,
                        direct / 1000, bus / direct);
    }
    for (pid_t p : children) kill(p, SIGKILL);
    for (pid_t p : children) waitpid(p, nullptr, 0);
    if (const char *s = std::getenv("ISC_SOCKET")) {
        unlink(s);
        std::string d(s);
        d.resize(d.rfind('/'));
        rmdir(d.c_str());
        d.resize(d.rfind('/'));
        rmdir(d.c_str());
    }
    return rc;
}
