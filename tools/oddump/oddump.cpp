// oddump: the dump requester. Registers as an on-demand data requester,
// asks the producers matching an identity and module (or every producer)
// for their data, checks every block as it arrives, writes each data id's
// bytes (inflated when they came compressed) to a file under the output
// folder, and reports per producer and data id what it received.
#include "command_line.h"
#include "json_writer.h"
#include "number_arg.h"
#include "odstream.h"

#include <ruved.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const tools::CommandLine::Text kText = {
    "oddump",
    "[options]",
    "Asks on-demand data producers for a dump and writes each data id to a file.",
    "The bus socket is ISC_SOCKET (see iscd --help). Exit status: 0 when every data id\n"
    "arrived whole, 1 on a time-out, a bad block (named on standard error) or no producer\n"
    "answering, 2 on bad usage.\n",
};

struct Options {
    std::string out = "oddump.out";
    std::string cls, unit;
    int32_t num = 0;
    bool any_producer = true, any_mid = true;
    uint32_t mid = 0, level = 0, cause = 0;
    int32_t timeout = 10;
};

Options parse(const tools::CommandLine &cl) {
    Options o;
    for (const tools::GivenOption &g : cl.options()) {
        if (g.is("out")) {
            o.out = g.value;
        } else if (g.is("producer")) {
            const std::string &s = g.value;
            const size_t c1 = s.find(':'), c2 = s.find(':', c1 == std::string::npos ? c1 : c1 + 1);
            long long n = 0;
            if (c1 == std::string::npos || c2 == std::string::npos || c1 > 15 || c2 - c1 - 1 > 15 ||
                tool_number_arg(s.c_str() + c2 + 1, INT32_MIN, INT32_MAX, &n) != TOOL_NUMBER_OK)
                cl.usage_error("--producer wants CLASS:UNIT:NUM");
            o.cls = s.substr(0, c1);
            o.unit = s.substr(c1 + 1, c2 - c1 - 1);
            o.num = static_cast<int32_t>(n);
            o.any_producer = false;
        } else if (g.is("mid")) {
            o.mid = static_cast<uint32_t>(cl.number(g, 1, 65535));
            o.any_mid = false;
        } else if (g.is("timeout")) {
            o.timeout = static_cast<int32_t>(cl.number(g, 1, 3600));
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

int32_t client_cb(void *, const rasod_cbinfo *info) {
    // The requester's own meta records carry its identity, not a producer's.
    if (info->did == 0 && info->len == 112 && info->hdr->att <= RASOD_ATT_META_END) return 0;
    g_collector->feed(info->hdr, info->len);
    return 0;  // a bad block is reported at the end, not refused (which would look like a loss)
}

// Shows a progress line on a terminal while the request waits.
void progress(const std::atomic<bool> &done) {
    if (isatty(2) == 0) return;
    while (!done.load()) {
        const odstream::Collector::Totals t = g_collector->totals();
        std::fprintf(stderr, "\roddump: %llu messages, %llu bytes, %zu data ids (%zu complete)   ",
                     static_cast<unsigned long long>(t.messages),
                     static_cast<unsigned long long>(t.bytes), t.streams, t.complete);
        usleep(200 * 1000);
    }
    std::fputs("\r\033[K", stderr);
}

}  // namespace

int main(int argc, char **argv) {
    tools::CommandLine cl(
        kText,
        {
            {"producer", 0, "CLASS:UNIT:NUM",
             "only the producer with this identity (default: every one)"},
            {"mid", 0, "N", "only producers of module N (default: every module)"},
            {"out", 0, "DIR", "output folder, created if missing (default: oddump.out)"},
            {"timeout", 0, "S", "seconds to wait after the first four (default: 10)"},
            {"level", 0, "N", "compression level 1..9 asked of the producers (default: theirs)"},
            {"cause", 0, "N", "reason code shown in the producers' traces (default: 0)"},
        },
        tools::CommandLine::kJson | tools::CommandLine::kVerbose);
    cl.parse(argc, argv);
    const Options o = parse(cl);
    if (mkdir(o.out.c_str(), 0755) != 0 && errno != EEXIST)
        cl.fail(tools::kExitFailed, "cannot create " + o.out + ": " + std::strerror(errno));
    odstream::Collector collector(o.out, "bin");
    g_collector = &collector;

    rasc_iscfd = -1;  // the library serves the bus connection on a thread of its own
    rasod_regrec reg{};
    std::snprintf(reg.class_, sizeof reg.class_, "oddump");
    std::snprintf(reg.unit, sizeof reg.unit, "%d", static_cast<int>(getpid()));
    std::snprintf(reg.instance, sizeof reg.instance, "req");
    reg.mid = 300;
    reg.client_cb = client_cb;
    const int32_t odh = rasod_register(&reg);
    if (odh < 0 || rasc_iscfd < 0)
        cl.fail(tools::kExitFailed, "cannot register on the bus (is iscd running?)");

    rasod_req req{};
    req.flg = htonl((o.any_producer ? RASOD_FLG_ANYSVR : 0u) | (o.any_mid ? RASOD_FLG_ANYMID : 0u) |
                    RASOD_FLG_ZL(o.level));
    std::snprintf(req.svr.class_, sizeof req.svr.class_, "%s", o.cls.c_str());
    std::snprintf(req.svr.unit, sizeof req.svr.unit, "%s", o.unit.c_str());
    req.svr.num = static_cast<int32_t>(htonl(static_cast<uint32_t>(o.num)));
    req.mid = htonl(o.mid);
    req.cause = htonl(o.cause);
    req.to = static_cast<int32_t>(htonl(static_cast<uint32_t>(o.timeout)));

    std::atomic<bool> done{false};
    std::thread shower(progress, std::cref(done));
    const int32_t rc = rasod_request_od(static_cast<uint32_t>(odh), &req);
    done = true;
    shower.join();

    size_t streams = 0, bad = 0, incomplete = 0;
    std::string first_problem;
    tools::JsonWriter w;
    w.begin_object().key("streams").begin_array();
    collector.each([&](const odstream::Stream &s) {
        ++streams;
        const char *state = !s.error.empty() ? "bad" : s.complete() ? "complete" : "incomplete";
        if (!s.error.empty())
            ++bad;
        else if (!s.complete())
            ++incomplete;
        if (first_problem.empty() && !s.complete()) {
            char what[160];
            std::snprintf(what, sizeof what, "%s from %s mid %u did %x%s%s",
                          !s.error.empty() ? "bad block" : "time-out waiting for the end",
                          s.producer.c_str(), s.mid, s.did, s.error.empty() ? "" : ": ",
                          s.error.c_str());
            first_problem = what;
        }
        w.begin_object()
            .field("producer", s.producer)
            .field("mid", s.mid)
            .field("did", s.did)
            .field("state", state)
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
                s.producer.c_str(), s.mid, s.did, state, static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.blocks), s.compressed ? " (compressed)" : "",
                s.path.c_str(), s.error.empty() ? "" : "  ", s.error.c_str());
    });
    std::string problem;
    if (bad != 0 || incomplete != 0)
        problem = first_problem;
    else if (rc != 0)
        problem = "time-out after " + std::to_string(o.timeout + 4) + " seconds";
    else if (streams == 0)
        // Nothing to dump is not a dump: a script asking a daemon that is not
        // there must not read success.
        problem = "no producer answered";
    w.end_array().field("complete", problem.empty());
    if (!problem.empty()) w.field("error", problem).field("exit", int{tools::kExitFailed});
    w.end_object();
    if (cl.json()) w.print(cl.out());
    std::fflush(cl.out());
    if (problem.empty()) return tools::kExitOk;
    std::fprintf(stderr, "oddump: %s\n", problem.c_str());
    return tools::kExitFailed;
}
