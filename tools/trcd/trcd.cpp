// trcd: the trace collector, and the command line that asks for a trace.
//   trcd [options]           collects: registers as the trace daemon and
//       writes each received stream (inflated) to a file, one per traced
//       process and data id, until SIGINT/SIGTERM or N complete streams.
//   trcd request MID SUBID   asks every traced process for the trace of
//       module MID, sub-identifier SUBID.
// The serving thread only feeds the collector; the main thread reports each
// stream once it is over and then forgets it, so that a collector running
// for days holds only the streams in flight. A stream a traced process
// leaves open (it died, or it began the next one) is cut short: by its
// next meta begin, or after --idle seconds without a message.
#include "collector_cli.h"
#include "command_line.h"
#include "json_writer.h"
#include "number_arg.h"
#include "odstream.h"
#include "terminal_text.h"

#include <ruved.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const tools::CommandLine::Text kText = {
    "trcd",
    "[--out DIR] [--count N] [--json] [options]\nrequest MID SUBID",
    "Collects real-time trace streams into DIR/<process>.m<mid>.d<did>.trc, inflated,\n"
    "printing a line per finished stream (--json: one JSON object per line), until\n"
    "SIGINT or SIGTERM or N complete streams. A traced process's next stream starts\n"
    "its file over; one that stops in the middle is reported \"cut short\" at its next\n"
    "stream or after --idle. 'request' asks the traced processes for the trace of\n"
    "module MID and sub-identifier SUBID, and exits.",
    "Files are made only inside DIR (made on the first stream), replacing what had the\n"
    "name but never writing through a link. The bus socket is ISC_SOCKET (see iscd\n"
    "--help). Exit status: 0 done; 1 not on the bus, or the request could not be sent;\n"
    "2 bad usage.\n",
};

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
    if (rasc_iscfd < 0) odstream::fail_unregistered(cl);
    // On the bus, a request fails when it reaches no traced process (or
    // only some of them).
    if (trace_rt_req(static_cast<uint32_t>(mid), static_cast<uint32_t>(subid)) != 0)
        cl.fail(tools::kExitFailed,
                "the request did not reach the traced processes on the bus at " +
                    odstream::bus_socket() + " (none, or not all of them)");
    if (cl.json()) {
        tools::JsonWriter j;
        j.begin_object().field("mid", mid).field("subid", subid).field("sent", true).end_object();
        j.print(cl.out());
    }
    return tools::kExitOk;
}

odstream::Collector *g_collector = nullptr;
std::atomic<bool> g_stop{false};

int32_t daemon_cb(uint32_t kind, const trace_rt_rec *rec) {
    if (kind != ISC_RASTRACE_DATA || rec->hdr == nullptr) return 0;
    const auto *hdr = reinterpret_cast<const uint8_t *>(rec->hdr);
    // A meta begin opens a new stream of that process: whatever it left
    // open (it died, or a stream was cut short) is set aside first.
    if (rec->hdr->att == RASOD_ATT_META_BEGIN) g_collector->restart(odstream::producer_of(hdr));
    g_collector->feed(hdr, rec->len);
    return 0;
}

void on_signal(int) { g_stop = true; }

// One line about a stream that is over: text, or a JSON object.
void print_stream(const tools::CommandLine &cl, const odstream::Stream &s, const char *state) {
    if (cl.json()) {
        tools::JsonWriter w;
        w.begin_object()
            .field("producer", s.producer.name())
            .field("mid", s.mid)
            .field("did", s.did)
            .field("state", state)
            .field("bytes", s.bytes)
            .field("file", s.path)
            .field("error", s.error)
            .end_object()
            .print(cl.out());
        return;
    }
    std::fprintf(cl.out(), "trcd: %s did %x %s, %llu bytes: %s%s%s\n",
                 tools::terminal_text(s.producer.name()).c_str(), s.did, state,
                 static_cast<unsigned long long>(s.bytes), tools::terminal_text(s.path).c_str(),
                 s.error.empty() ? "" : ": ", tools::terminal_text(s.error).c_str());
    std::fflush(cl.out());
}

int collect(const tools::CommandLine &cl) {
    std::string out = "trcd.out";
    long long count = 0;
    odstream::Limits limits;
    long long idle_s = 60;
    for (const tools::GivenOption &o : cl.options()) {
        if (o.is("out")) out = o.value;
        if (o.is("count")) count = cl.number(o, 1, 1000000);
        odstream::limit_option(cl, o, &limits);
        if (o.is("idle")) idle_s = cl.number(o, 1, 86400);
    }
    if (out.empty()) cl.usage_error("--out needs a folder");
    if (!cl.words().empty()) cl.usage_error("unexpected word " + cl.words().front());
    odstream::Collector collector(out, "trc", limits);
    g_collector = &collector;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    rasod_regrec r = identity("trcd");
    r.trace_client_cb = daemon_cb;
    (void)trace_rt_register(&r);
    if (rasc_iscfd < 0) odstream::fail_unregistered(cl);
    std::fprintf(stderr, "trcd: collecting into %s\n", tools::terminal_text(out).c_str());

    long long complete = 0;
    auto report_finished = [&] {
        collector.forget_finished([&](const odstream::Stream &s) {
            print_stream(cl, s, s.complete() ? "complete" : s.cut ? "cut short" : "bad");
            complete += s.complete();
        });
        for (const std::string &e : collector.take_errors())
            std::fprintf(stderr, "trcd: %s\n", tools::terminal_text(e).c_str());
    };
    while (!g_stop.load() && (count == 0 || complete < count)) {
        usleep(100 * 1000);
        collector.cut_idle(std::chrono::seconds(idle_s));
        report_finished();
    }
    report_finished();
    collector.each([&](const odstream::Stream &s) { print_stream(cl, s, "unfinished"); });
    std::fflush(nullptr);
    // The serving thread may still be feeding the collector: end here.
    std::_Exit(tools::kExitOk);
}

}  // namespace

int main(int argc, char **argv) {
    tools::CommandLine cl(
        kText,
        {
            {"out", 0, "DIR", "where the streams go (default: trcd.out)"},
            {"count", 0, "N", "stop after N complete streams"},
            {"max-bytes", 0, "MIB",
             "the most one traced process's streams in flight may\n"
             "write (default 256)"},
            {"max-open", 0, "N", "the most streams one traced process has open (default 64)"},
            {"idle", 0, "S",
             "cut short a stream that has had no message for S seconds\n"
             "(default 60)"},
            odstream::kSocketOption,
        },
        tools::CommandLine::kJson | tools::CommandLine::kVerbose);
    cl.parse(argc, argv);
    odstream::use_socket_option(cl);
    if (!cl.words().empty() && cl.words().front() == "request") return request(cl);
    return collect(cl);
}
