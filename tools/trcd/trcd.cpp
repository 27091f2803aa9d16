// trcd: the trace collector, and the command line that asks for a trace.
//   trcd [--out DIR] [--count N] [--json]   collects: registers as the trace
//       daemon and writes each received stream (inflated) to a file, one per
//       traced process and data id, until SIGINT/SIGTERM or N complete streams.
//       A traced process that dies mid-stream leaves its file as far as it
//       got; its next stream starts the file over.
//   trcd request MID SUBID                   asks every traced process for the
//       trace of module MID, sub-identifier SUBID.
#include "command_line.h"
#include "json_writer.h"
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
#include <vector>

namespace {

const tools::CommandLine::Text kText = {
    "trcd",
    "[--out DIR] [--count N] [--json]\nrequest MID SUBID",
    "Collects real-time trace streams into DIR, one file per traced process and data\n"
    "id, printing a line (--json: a JSON object on a line of its own) per finished\n"
    "stream; stops on SIGINT or SIGTERM, or after N complete streams. 'request' asks\n"
    "the traced processes for the trace of module MID and sub-identifier SUBID, and\n"
    "exits.",
    "The bus socket is ISC_SOCKET (see iscd --help). Exit status: 0 done; 1 not on the\n"
    "bus, or the request could not be sent; 2 bad usage.\n",
};

tools::CommandLine *g_cl = nullptr;

rasod_regrec identity(const char *cls) {
    rasod_regrec r{};
    std::snprintf(r.class_, sizeof r.class_, "%s", cls);
    std::snprintf(r.unit, sizeof r.unit, "%d", static_cast<int>(getpid()));
    std::snprintf(r.instance, sizeof r.instance, "trc");
    r.mid = 175;
    r.kind = RASOD_KIND_TRACE;
    return r;
}

int request(const tools::CommandLine &cl) {
    const std::vector<std::string> &w = cl.words();
    long long mid = 0, subid = 0;
    if (w.size() != 3 || tool_number_arg(w[1].c_str(), 1, 65535, &mid) != TOOL_NUMBER_OK ||
        tool_number_arg(w[2].c_str(), 0, 65535, &subid) != TOOL_NUMBER_OK)
        cl.usage_error("request wants MID (1..65535) and SUBID (0..65535)");
    rasod_regrec r = identity("trccli");
    (void)trace_rt_register(&r);
    if (rasc_iscfd < 0 ||
        trace_rt_req(static_cast<uint32_t>(mid), static_cast<uint32_t>(subid)) != 0)
        cl.fail(tools::kExitFailed, "no traced process took the request (is iscd running?)");
    if (cl.json()) {
        tools::JsonWriter j;
        j.begin_object().field("mid", mid).field("subid", subid).field("sent", true).end_object();
        j.print(cl.out());
    }
    return tools::kExitOk;
}

odstream::Collector *g_collector = nullptr;
long long g_count = 0;
std::atomic<long> g_done{0};
std::atomic<bool> g_stop{false};

// One line about a stream: text, or a JSON object.
void print_stream(const odstream::Stream &s, const char *state) {
    if (g_cl->json()) {
        tools::JsonWriter w;
        w.begin_object()
            .field("producer", s.producer)
            .field("did", s.did)
            .field("state", state)
            .field("bytes", s.bytes)
            .field("file", s.path)
            .field("error", s.error)
            .end_object()
            .print(g_cl->out());
        return;
    }
    std::fprintf(g_cl->out(), "trcd: %s did %x %s, %llu bytes: %s%s%s\n", s.producer.c_str(), s.did,
                 state, static_cast<unsigned long long>(s.bytes), s.path.c_str(),
                 s.error.empty() ? "" : ": ", s.error.c_str());
}

// Prints, once, each stream of producer that ended (or, with cut, every
// one not reported yet: the process began a new stream without ending it).
void report(const std::string &producer, bool cut) {
    g_collector->each([&](odstream::Stream &s) {
        if (s.producer != producer || s.reported || (!s.ended && !cut)) return;
        const char *state = s.complete() ? "complete" : !s.ended ? "cut short" : "bad";
        print_stream(s, state);
        if (s.complete()) ++g_done;
        s.reported = true;
    });
    std::fflush(g_cl->out());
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

int collect(const tools::CommandLine &cl) {
    std::string out = "trcd.out";
    for (const tools::GivenOption &o : cl.options()) {
        if (o.is("out")) out = o.value;
        if (o.is("count")) g_count = cl.number(o, 1, 1000000);
    }
    if (!cl.words().empty()) cl.usage_error("unexpected word " + cl.words().front());
    if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST)
        cl.fail(tools::kExitFailed, "cannot create " + out + ": " + std::strerror(errno));
    odstream::Collector collector(out, "trc");
    g_collector = &collector;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    rasod_regrec r = identity("trcd");
    r.trace_client_cb = daemon_cb;
    (void)trace_rt_register(&r);
    if (rasc_iscfd < 0)
        cl.fail(tools::kExitFailed, "cannot register on the bus (is iscd running?)");
    std::fprintf(stderr, "trcd: collecting into %s\n", out.c_str());
    while (!g_stop.load()) usleep(100 * 1000);
    collector.each([&](odstream::Stream &s) {
        if (!s.reported) print_stream(s, "unfinished");
    });
    std::fflush(cl.out());
    return tools::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    tools::CommandLine cl(kText,
                          {
                              {"out", 0, "DIR", "where the streams go (default: trcd.out)"},
                              {"count", 0, "N", "stop after N complete streams"},
                          },
                          tools::CommandLine::kJson | tools::CommandLine::kVerbose);
    cl.parse(argc, argv);
    g_cl = &cl;
    if (!cl.words().empty() && cl.words().front() == "request") return request(cl);
    return collect(cl);
}
