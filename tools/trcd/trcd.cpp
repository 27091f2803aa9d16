// trcd: the trace collector, and the command line that asks for a trace.
//   trcd [--out DIR] [--count N] [--json]   collects: registers as the trace
//       daemon and writes each received stream (inflated) to a file, one per
//       traced process and data id, until SIGINT/SIGTERM or N complete streams.
//       A traced process that dies mid-stream leaves its file as far as it
//       got; its next stream starts the file over.
//   trcd request MID SUBID                   asks every traced process for the
//       trace of module MID, sub-identifier SUBID.
#include "json_text.h"
#include "number_arg.h"
#include "odstream.h"

#include <ruved.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using tools::number;

const char kUsage[] =
    "usage: trcd [--out DIR] [--count N] [--json]\n"
    "       trcd request MID SUBID\n"
    "Collects real-time trace streams into DIR (default: trcd.out), one file per traced\n"
    "process and data id, printing a line (--json: a JSON object) per finished stream;\n"
    "stops on SIGINT or SIGTERM, or after N complete streams. 'request' asks the traced\n"
    "processes for the trace of module MID and sub-identifier SUBID, and exits.\n"
    "The bus socket is ISC_SOCKET (see iscd --help).\n";

[[noreturn]] void usage_error(const std::string &why) {
    std::fprintf(stderr, "trcd: %s (see --help)\n", why.c_str());
    std::exit(2);
}

rasod_regrec identity(const char *cls) {
    rasod_regrec r{};
    std::snprintf(r.class_, sizeof r.class_, "%s", cls);
    std::snprintf(r.unit, sizeof r.unit, "%d", static_cast<int>(getpid()));
    std::snprintf(r.instance, sizeof r.instance, "trc");
    r.mid = 175;
    r.kind = RASOD_KIND_TRACE;
    return r;
}

int request(int argc, char **argv) {
    long mid = 0, subid = 0;
    if (argc != 4 || !number(argv[2], 1, 65535, &mid) || !number(argv[3], 0, 65535, &subid))
        usage_error("request wants MID (1..65535) and SUBID (0..65535)");
    rasod_regrec r = identity("trccli");
    (void)trace_rt_register(&r);
    if (rasc_iscfd < 0 ||
        trace_rt_req(static_cast<uint32_t>(mid), static_cast<uint32_t>(subid)) != 0) {
        std::fprintf(stderr, "trcd: no traced process took the request (is iscd running?)\n");
        return 1;
    }
    return 0;
}

odstream::Collector *g_collector = nullptr;
bool g_json = false;
long g_count = 0;
std::atomic<long> g_done{0};
std::atomic<bool> g_stop{false};

// Prints, once, each stream of producer that ended (or, with cut, every
// one not reported yet: the process began a new stream without ending it).
void report(const std::string &producer, bool cut) {
    g_collector->each([&](odstream::Stream &s) {
        if (s.producer != producer || s.reported || (!s.ended && !cut)) return;
        const char *state = s.complete() ? "complete" : !s.ended ? "cut short" : "bad";
        if (g_json)
            std::printf(
                "{\"producer\": %s, \"did\": %u, \"state\": \"%s\", \"bytes\": %llu, \"file\": %s, "
                "\"error\": %s}\n",
                tools::json_text(s.producer).c_str(), s.did, state,
                static_cast<unsigned long long>(s.bytes), tools::json_text(s.path).c_str(),
                tools::json_text(s.error).c_str());
        else
            std::printf("trcd: %s did %x %s, %llu bytes: %s%s%s\n", s.producer.c_str(), s.did,
                        state, static_cast<unsigned long long>(s.bytes), s.path.c_str(),
                        s.error.empty() ? "" : ": ", s.error.c_str());
        if (s.complete()) ++g_done;
        s.reported = true;
    });
    std::fflush(stdout);
    if (g_count > 0 && g_done.load() >= g_count) g_stop = true;
}

int32_t daemon_cb(uint32_t kind, const trace_rt_rec *rec) {
    if (kind != ISC_RASTRACE_DATA || rec->hdr == nullptr) return 0;
    const std::string producer = odstream::producer_of(rec->hdr);
    // A meta begin opens a new stream of that process: whatever it left
    // open (it died, or a stream was cut short) is dropped first.
    if (rec->hdr->att == RASOD_ATT_META_BEGIN) {
        report(producer, true);
        g_collector->restart(producer);
    }
    g_collector->feed(rec->hdr, rec->len);
    if (rec->hdr->att == RASOD_ATT_META_END) report(producer, false);
    return 0;
}

void on_signal(int) { g_stop = true; }

int collect(int argc, char **argv) {
    std::string out = "trcd.out";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        long n = 0;
        if (a == "--json") {
            g_json = true;
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--count" && i + 1 < argc && number(argv[i + 1], 1, 1000000, &n)) {
            g_count = n;
            ++i;
        } else {
            usage_error("unknown or incomplete option " + a);
        }
    }
    if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "trcd: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    odstream::Collector collector(out, "trc");
    g_collector = &collector;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    rasod_regrec r = identity("trcd");
    r.trace_client_cb = daemon_cb;
    (void)trace_rt_register(&r);
    if (rasc_iscfd < 0) {
        std::fprintf(stderr, "trcd: cannot register on the bus (is iscd running?)\n");
        return 1;
    }
    std::printf("trcd: collecting into %s\n", out.c_str());
    std::fflush(stdout);
    while (!g_stop.load()) usleep(100 * 1000);
    collector.each([&](odstream::Stream &s) {
        if (s.reported) return;
        std::printf("trcd: %s did %x unfinished, %llu bytes: %s%s%s\n", s.producer.c_str(), s.did,
                    static_cast<unsigned long long>(s.bytes), s.path.c_str(),
                    s.error.empty() ? "" : ": ", s.error.c_str());
    });
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "request") == 0) return request(argc, argv);
    return collect(argc, argv);
}
