// oddump: the dump requester. Registers as an on-demand data requester,
// asks the producers matching an identity and module (or every producer)
// for their data, checks every block as it arrives, writes each data id's
// bytes (inflated when they came compressed) to a file under the output
// folder, and reports per producer and data id what it received.
//
// The library's rasod_request_od runs on a thread of its own and keeps its
// own pace (it looks at its table four seconds after sending, then once a
// second). oddump watches its own stream table instead and is done once
// every data id begun has ended and the bus has stayed quiet for --quiet,
// or at --timeout; it then reports and ends the process without waiting
// for that thread.
#include "collector_cli.h"
#include "command_line.h"
#include "json_writer.h"
#include "number_arg.h"
#include "odstream.h"
#include "terminal_text.h"

#include <ruved.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const tools::CommandLine::Text kText = {
    "oddump",
    "[options]",
    "Asks on-demand data producers for a dump and writes each data id to a file\n"
    "DIR/<producer>.m<mid>.d<did>.bin, inflated when it came compressed. A producer is\n"
    "asked by its dump identity CLASS:UNIT:NUM (tpdemo's is portmgr:0:0), which is\n"
    "not its target id (portmgr0:main): the instance is not part of it, so every\n"
    "process of that identity answers; --instance keeps one.",
    "The dump is over once every data id begun has ended and nothing more came for\n"
    "--quiet: a producer that begins later is not waited for, and 'complete' speaks\n"
    "for those that answered (nothing tells how many processes hold a producer of an\n"
    "identity). With none begun within four seconds (or --timeout), none answered.\n"
    "Files are made only inside DIR (made on the first data id), replacing\n"
    "what had the name but never writing through a link.\n"
    "Exit status: 0 every data id arrived whole; 1 a time-out, a bad block or a bound\n"
    "passed (named on standard error), no producer answering, or no bus; 2 bad usage.\n",
};

struct Options {
    std::string out = "oddump.out";
    std::string cls, unit, instance;
    int32_t num = 0;
    bool any_producer = true, any_mid = true, one_instance = false;
    uint32_t mid = 0, level = 0, cause = 0;
    int32_t timeout = 10;
    milliseconds quiet{500};
    odstream::Limits limits;
};

Options parse(const tools::CommandLine &cl) {
    Options o;
    odstream::use_socket_option(cl);
    for (const tools::GivenOption &g : cl.options()) {
        if (odstream::limit_option(cl, g, &o.limits)) continue;
        if (g.is("out")) {
            if (g.value.empty()) cl.usage_error("--out needs a folder");
            o.out = g.value;
        } else if (g.is("producer")) {
            const std::string &s = g.value;
            const size_t c1 = s.find(':'), c2 = s.find(':', c1 == std::string::npos ? c1 : c1 + 1);
            long long n = 0;
            if (c1 == std::string::npos || c2 == std::string::npos || c1 > 15 || c2 - c1 - 1 > 15 ||
                tool_number_arg(s.c_str() + c2 + 1, INT32_MIN, INT32_MAX, &n) != TOOL_NUMBER_OK)
                cl.usage_error("--producer wants CLASS:UNIT:NUM (the dump identity), not '" + s +
                               "'");
            o.cls = s.substr(0, c1);
            o.unit = s.substr(c1 + 1, c2 - c1 - 1);
            o.num = static_cast<int32_t>(n);
            o.any_producer = false;
        } else if (g.is("instance")) {
            if (g.value.size() > 15) cl.usage_error("--instance takes at most 15 characters");
            o.instance = g.value;
            o.one_instance = true;
        } else if (g.is("mid")) {
            o.mid = static_cast<uint32_t>(cl.number(g, 1, 65535));
            o.any_mid = false;
        } else if (g.is("timeout")) {
            o.timeout = static_cast<int32_t>(cl.number(g, 1, 3600));
        } else if (g.is("quiet")) {
            o.quiet = milliseconds(cl.number(g, 1, 60000));
        } else if (g.is("level")) {
            o.level = static_cast<uint32_t>(cl.number(g, 1, 9));
        } else if (g.is("cause")) {
            o.cause = static_cast<uint32_t>(cl.number(g, 0, 255));
        }
    }
    if (!cl.words().empty()) cl.usage_error("unexpected word " + cl.words().front());
    return o;
}

odstream::Collector *g_collector = nullptr;
const Options *g_options = nullptr;
std::atomic<uint64_t> g_ignored{0};  // messages of other instances
std::atomic<bool> g_over{false};     // the dump is over: nothing more is taken

int32_t client_cb(void *, const rasod_cbinfo *info) {
    // The requester's own meta records carry its identity, not a producer's.
    if (g_over.load() ||
        (info->did == 0 && info->len == 112 && info->hdr->att <= RASOD_ATT_META_END))
        return 0;
    const auto *hdr = reinterpret_cast<const uint8_t *>(info->hdr);
    if (g_options->one_instance && odstream::producer_of(hdr).instance != g_options->instance) {
        ++g_ignored;
        return 0;
    }
    g_collector->feed(hdr, info->len);
    return 0;  // a bad block is reported at the end, not refused (which would look like a loss)
}

// How the wait for the dump ended.
enum class Ended { kQuiet, kTimeout, kNotSent };

// Waits until the dump is over (see the file's head); shows progress on a
// terminal meanwhile.
Ended wait_for_dump(const Options &o, const std::atomic<bool> &requester_done,
                    const std::atomic<int32_t> &requester_rc) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(o.timeout);
    // Producers begin within the library's own first look, four seconds.
    const auto answer_by = std::min(deadline, start + std::chrono::seconds(4));
    const bool tty = isatty(2) != 0;
    for (int tick = 0;; ++tick) {
        const odstream::Collector::Totals t = g_collector->totals();
        const auto now = Clock::now();
        if (requester_done.load() && requester_rc.load() != 0 && t.messages == 0 &&
            now < start + std::chrono::seconds(4))
            return Ended::kNotSent;
        if (t.open == 0 && t.messages != 0 && now - t.last >= o.quiet) return Ended::kQuiet;
        if (t.messages == 0 && now >= answer_by) return Ended::kQuiet;
        if (now >= deadline) return Ended::kTimeout;
        if (tty && tick % 4 == 0)
            std::fprintf(stderr,
                         "\roddump: %llu messages, %llu bytes, %zu data ids (%zu complete)   ",
                         static_cast<unsigned long long>(t.messages),
                         static_cast<unsigned long long>(t.bytes), t.streams, t.complete);
        std::this_thread::sleep_for(milliseconds(50));
    }
}

const char *state_of(const odstream::Stream &s) {
    return !s.error.empty() ? "bad" : s.complete() ? "complete" : "incomplete";
}

// What is wrong with a dump that no stream or bound found fault with:
// empty when nothing is.
std::string why_failed(const Options &o, Ended ended, size_t streams) {
    if (ended == Ended::kNotSent)
        return "the dump request could not be sent on the bus at " + odstream::bus_socket();
    if (ended == Ended::kTimeout) return "time-out after " + std::to_string(o.timeout) + " seconds";
    // Nothing to dump is not a dump: a script asking a daemon that is not
    // there must not read success.
    if (streams == 0)
        return g_ignored.load() != 0 ? "no producer of instance " + o.instance + " answered"
                                     : "no producer answered";
    return "";
}

// Prints the report (text or JSON) and returns the exit status.
int report(const tools::CommandLine &cl, const Options &o, Ended ended) {
    size_t streams = 0;
    std::string problem;
    tools::JsonWriter w;
    w.begin_object().key("streams").begin_array();
    g_collector->each([&](const odstream::Stream &s) {
        ++streams;
        if (problem.empty() && !s.complete()) {
            char where[64];
            std::snprintf(where, sizeof where, " mid %u did %x", s.mid, s.did);
            problem = (s.output_fault     ? "cannot keep the data of "
                       : !s.error.empty() ? "bad block from "
                                          : "time-out waiting for the end from ") +
                      s.producer.name() + where + (s.error.empty() ? "" : ": " + s.error);
        }
        w.begin_object()
            .field("producer", s.producer.name())
            .field("instance", s.producer.instance)
            .field("num", s.producer.num)
            .field("mid", s.mid)
            .field("did", s.did)
            .field("state", state_of(s))
            .field("compressed", s.compressed)
            .field("blocks", s.blocks)
            .field("wire_bytes", s.wire_bytes)
            .field("bytes", s.bytes)
            .field("file", s.path)
            .field("error", s.error)
            .end_object();
        if (!cl.json())
            std::fprintf(
                cl.out(), "%-24s mid %-5u did %-8x %-10s %8llu bytes in %llu blocks%s  %s%s%s\n",
                tools::terminal_text(s.producer.name()).c_str(), s.mid, s.did, state_of(s),
                static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.blocks),
                s.compressed ? " (compressed)" : "", tools::terminal_text(s.path).c_str(),
                s.error.empty() ? "" : "  ", tools::terminal_text(s.error).c_str());
    });
    w.end_array().key("errors").begin_array();
    for (const std::string &e : g_collector->take_errors()) {
        w.value(e);
        if (problem.empty()) problem = e;
    }
    w.end_array().field("ignored", g_ignored.load());
    if (problem.empty()) problem = why_failed(o, ended, streams);
    w.field("complete", problem.empty());
    if (!problem.empty()) w.field("error", problem).field("exit", int{tools::kExitFailed});
    w.end_object();
    if (cl.json()) w.print(cl.out());
    std::fflush(cl.out());
    if (problem.empty()) return tools::kExitOk;
    std::fprintf(stderr, "oddump: %s\n", tools::terminal_text(problem).c_str());
    return tools::kExitFailed;
}

}  // namespace

int main(int argc, char **argv) {
    tools::CommandLine cl(
        kText,
        {
            {"producer", 0, "CLASS:UNIT:NUM",
             "only producers of this dump identity (default: all)"},
            {"instance", 0, "NAME", "only the producer process of this instance"},
            {"mid", 0, "N", "only producers of module N (default: every module)"},
            {"out", 0, "DIR", "output folder (default: oddump.out)"},
            {"timeout", 0, "S", "the most seconds the dump may take (1..3600, default 10)"},
            {"quiet", 0, "MS",
             "how long nothing more may come before the dump is over\n"
             "(1..60000 ms, default 500)"},
            {"level", 0, "N", "compression level 1..9 asked of the producers (default: theirs)"},
            {"cause", 0, "N", "reason code shown in the producers' traces (default: 0)"},
            {"max-bytes", 0, "MIB", "the most one producer may write (default 256)"},
            {"max-dids", 0, "N", "the most data ids of one producer (default 1024)"},
            {"max-open", 0, "N", "the most data ids one producer has open at once (default 64)"},
            odstream::kSocketOption,
        },
        tools::CommandLine::kJson | tools::CommandLine::kVerbose);
    cl.parse(argc, argv);
    const Options o = parse(cl);
    g_options = &o;
    // Messages may come as soon as the registration subscribes.
    odstream::Collector collector(o.out, "bin", o.limits);
    g_collector = &collector;

    rasc_iscfd = -1;  // the library serves the bus connection on a thread of its own
    rasod_regrec reg{};
    std::snprintf(reg.class_, sizeof reg.class_, "oddump");
    std::snprintf(reg.unit, sizeof reg.unit, "%d", static_cast<int>(getpid()));
    std::snprintf(reg.instance, sizeof reg.instance, "req");
    reg.mid = 300;
    reg.client_cb = client_cb;
    const int32_t odh = rasod_register(&reg);
    if (odh < 0 || rasc_iscfd < 0) odstream::fail_unregistered(cl);

    rasod_req req{};
    req.flg = htonl((o.any_producer ? RASOD_FLG_ANYSVR : 0u) | (o.any_mid ? RASOD_FLG_ANYMID : 0u) |
                    RASOD_FLG_ZL(o.level));
    std::snprintf(req.svr.class_, sizeof req.svr.class_, "%s", o.cls.c_str());
    std::snprintf(req.svr.unit, sizeof req.svr.unit, "%s", o.unit.c_str());
    req.svr.num = static_cast<int32_t>(htonl(static_cast<uint32_t>(o.num)));
    req.mid = htonl(o.mid);
    req.cause = htonl(o.cause);
    req.to = static_cast<int32_t>(htonl(static_cast<uint32_t>(o.timeout)));

    std::atomic<bool> requester_done{false};
    std::atomic<int32_t> requester_rc{0};
    std::thread([&] {
        requester_rc = rasod_request_od(static_cast<uint32_t>(odh), &req);
        requester_done = true;
    }).detach();
    const Ended ended = wait_for_dump(o, requester_done, requester_rc);
    g_over = true;
    if (isatty(2) != 0) std::fputs("\r\033[K", stderr);
    const int rc = report(cl, o, ended);
    // The requester thread may still be in the library's wait, and the
    // serving thread may still call client_cb: the process ends here, with
    // no teardown that either could run into.
    collector.each([](odstream::Stream &s) {
        if (s.file != nullptr) std::fflush(s.file);
    });
    std::fflush(nullptr);
    std::_Exit(rc);
}
