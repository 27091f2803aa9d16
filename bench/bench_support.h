// What the bus benchmarks share: a broker on a private socket in a process
// of its own (as iscd runs), child processes that are killed at the end, an
// echo server that answers every request of one message type with its own
// payload, and the benchmark's own registration on the bus. A reporter
// keeps each benchmark's real time per iteration so that main can print
// the ratio of two; run is that main.
#pragma once

#include <tvo/isc.h>
#include <tvo/isc_host.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchbus {

// The message type the echo server subscribes.
inline constexpr uint32_t kEchoType = 0x77;

inline std::vector<pid_t> children;
inline int32_t isch = -1;

inline int32_t echo_rreq(void *, isc_msg_t *msg, int32_t reqh) {
    msg->cop = 0;
    isc_send_reply(isch, msg, reqh);
    return 0;
}
inline int32_t no_rrep(void *, isc_msg_t *, void *) { return 0; }
inline int32_t no_none() { return -1; }
inline const isc_ops_t ops = {echo_rreq, no_rrep, no_none};
inline isc_regdesc_t desc;

// Registers this process on the bus as name; its handle.
inline int32_t join(const char *name) {
    std::memset(&desc, 0, sizeof desc);
    std::snprintf(reinterpret_cast<char *>(desc.ident), 16, "%s", name);
    desc.ops = &ops;
    return isch = isc_register(4, &desc, 0);
}

inline pid_t fork_into(const std::function<void()> &fn) {
    std::fflush(nullptr);
    const pid_t p = fork();
    if (p == 0) {
        fn();
        _exit(0);
    }
    children.push_back(p);
    return p;
}

[[noreturn]] inline void echo_server() {
    const isc_subent_t e{kEchoType, 0, 0, 0};
    if (join("bench-echo") < 0 || isc_subscribe(isch, 1, &e) != 0) _exit(1);
    const int fd = isc_get_fd();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) > 0) isc_serve(fd, 0, 0);
    }
}

// Waits (at most five seconds) until a process subscribed ty.
inline bool await_subscriber(uint32_t ty) {
    for (int i = 0; i < 500; ++i) {
        isc_subinfo_t s;
        if (isc_list_subscribers(ty, &s, 1) >= 1) return true;
        usleep(10 * 1000);
    }
    return false;
}

// Starts the broker on a private socket (ISC_SOCKET names it).
inline bool start_broker(std::string *why) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-bus.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return *why = "mkdtemp", false;
    const std::string path = dir + "/isc/isc.sock";
    setenv("ISC_SOCKET", path.c_str(), 1);
    int ready[2];
    if (pipe(ready) != 0) return *why = "pipe", false;
    fork_into([&] {
        isc_broker_t *br = isc_broker_start(path.c_str(), -1);
        char ok = br != nullptr ? 1 : 0;
        [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
        for (;;) pause();
    });
    char ok = 0;
    if (read(ready[0], &ok, 1) != 1 || ok != 1) return *why = "broker did not start", false;
    return true;
}

// Starts the broker and the echo server and registers this process.
inline bool start(std::string *why) {
    if (!start_broker(why)) return false;
    fork_into(echo_server);
    if (join("bench-client") < 0) return *why = "cannot register", false;
    if (!await_subscriber(kEchoType)) return *why = "echo server did not subscribe", false;
    return true;
}

// Kills every child and removes the socket, the lock file a killed broker
// leaves and their folders.
inline void stop() {
    for (pid_t p : children) kill(p, SIGKILL);
    for (pid_t p : children) waitpid(p, nullptr, 0);
    if (const char *s = std::getenv("ISC_SOCKET")) {
        unlink(s);
        unlink((std::string(s) + ".lock").c_str());
        std::string d(s);
        d.resize(d.rfind('/'));
        rmdir(d.c_str());
        d.resize(d.rfind('/'));
        rmdir(d.c_str());
    }
}

// Console output, plus each benchmark's real time per iteration by name (with
// "/args" when it has arguments) and its counters (as "name/counter").
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const std::string name =
                r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            ns[name] = r.GetAdjustedRealTime();
            for (const auto &[counter, value] : r.counters) ns[name + "/" + counter] = value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

// The main of a bus benchmark: setup (what failed goes to standard error
// after the program's name, exit status 1), every benchmark, then report
// with each one's real time per iteration by name (and its counters as
// "name/counter"); children stop at the end.
inline int run(int argc, char **argv, const char *name,
               const std::function<bool(std::string *)> &setup,
               const std::function<void(std::map<std::string, double> &ns)> &report) {
    benchmark::Initialize(&argc, argv);
    std::string why;
    int rc = 0;
    if (!setup(&why)) {
        std::fprintf(stderr, "%s: %s\n", name, why.c_str());
        rc = 1;
    } else {
        Recorder rec;
        benchmark::RunSpecifiedBenchmarks(&rec);
        report(rec.ns);
    }
    stop();
    return rc;
}

}  // namespace benchbus
