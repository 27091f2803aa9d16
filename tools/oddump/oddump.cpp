// oddump: the dump requester. Registers as an on-demand data requester,
// asks the producers matching an identity and module (or every producer)
// for their data, checks every block as it arrives, writes each data id's
// bytes (inflated when they came compressed) to a file under the output
// folder, and reports per producer and data id what it received.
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

const char kUsage[] =
    "usage: oddump [options]\n"
    "Asks on-demand data producers for a dump and writes each data id to a file.\n"
    "  --producer CLASS:UNIT:NUM  only the producer with this identity (default: every one)\n"
    "  --mid N                    only producers of module N (default: every module)\n"
    "  --out DIR                  output folder, created if missing (default: oddump.out)\n"
    "  --timeout S                seconds to wait after the first four (default: 10)\n"
    "  --level N                  compression level 1..9 asked of the producers (default: theirs)\n"
    "  --cause N                  reason code shown in the producers' traces (default: 0)\n"
    "  --json                     report as JSON on standard output\n"
    "  --help                     this text\n"
    "The bus socket is ISC_SOCKET (see iscd --help). Exit status: 0 when every data id\n"
    "arrived whole, 1 on a time-out, a bad block (named on standard error) or no producer\n"
    "answering, 2 on bad usage.\n";

struct Options {
    std::string out = "oddump.out";
    std::string cls, unit;
    int32_t num = 0;
    bool any_producer = true, any_mid = true, json = false;
    uint32_t mid = 0, level = 0, cause = 0;
    int32_t timeout = 10;
};

[[noreturn]] void usage_error(const std::string &why) {
    std::fprintf(stderr, "oddump: %s (see --help)\n", why.c_str());
    std::exit(2);
}

bool number(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (i + 1 >= argc) usage_error("missing value after " + a);
        const char *v = argv[++i];
        long n = 0;
        if (a == "--out") {
            o.out = v;
        } else if (a == "--producer") {
            const std::string s = v;
            const size_t c1 = s.find(':'), c2 = s.find(':', c1 == std::string::npos ? c1 : c1 + 1);
            if (c1 == std::string::npos || c2 == std::string::npos || c1 > 15 || c2 - c1 - 1 > 15 ||
                !number(s.c_str() + c2 + 1, INT32_MIN, INT32_MAX, &n))
                usage_error("--producer wants CLASS:UNIT:NUM");
            o.cls = s.substr(0, c1);
            o.unit = s.substr(c1 + 1, c2 - c1 - 1);
            o.num = static_cast<int32_t>(n);
            o.any_producer = false;
        } else if (a == "--mid") {
            if (!number(v, 1, 65535, &n)) usage_error("--mid wants 1..65535");
            o.mid = static_cast<uint32_t>(n);
            o.any_mid = false;
        } else if (a == "--timeout") {
            if (!number(v, 1, 3600, &n)) usage_error("--timeout wants 1..3600 seconds");
            o.timeout = static_cast<int32_t>(n);
        } else if (a == "--level") {
            if (!number(v, 1, 9, &n)) usage_error("--level wants 1..9");
            o.level = static_cast<uint32_t>(n);
        } else if (a == "--cause") {
            if (!number(v, 0, 255, &n)) usage_error("--cause wants 0..255");
            o.cause = static_cast<uint32_t>(n);
        } else {
            usage_error("unknown option " + a);
        }
    }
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
    const Options o = parse(argc, argv);
    if (mkdir(o.out.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "oddump: cannot create %s: %s\n", o.out.c_str(), std::strerror(errno));
        return 1;
    }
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
    if (odh < 0 || rasc_iscfd < 0) {
        std::fprintf(stderr, "oddump: cannot register on the bus (is iscd running?)\n");
        return 1;
    }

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

    int bad = 0, incomplete = 0;
    std::string first_problem;
    if (o.json) std::printf("{\"complete\": %s, \"streams\": [", rc == 0 ? "true" : "false");
    bool first = true;
    collector.each([&](const odstream::Stream &s) {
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
        if (o.json) {
            std::printf(
                "%s\n  {\"producer\": %s, \"mid\": %u, \"did\": %u, \"state\": \"%s\", "
                "\"compressed\": %s, "
                "\"blocks\": %llu, \"wire_bytes\": %llu, \"bytes\": %llu, \"file\": %s, \"error\": "
                "%s}",
                first ? "" : ",", odstream::json_text(s.producer).c_str(), s.mid, s.did, state,
                s.compressed ? "true" : "false", static_cast<unsigned long long>(s.blocks),
                static_cast<unsigned long long>(s.wire_bytes),
                static_cast<unsigned long long>(s.bytes), odstream::json_text(s.path).c_str(),
                odstream::json_text(s.error).c_str());
        } else {
            std::printf(
                "%-24s mid %-5u did %-8x %-10s %8llu bytes in %llu blocks%s  %s%s%s\n",
                s.producer.c_str(), s.mid, s.did, state, static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.blocks), s.compressed ? " (compressed)" : "",
                s.path.c_str(), s.error.empty() ? "" : "  ", s.error.c_str());
        }
        first = false;
    });
    if (o.json) std::printf("%s]}\n", first ? "" : "\n");
    std::fflush(stdout);
    if (bad != 0 || incomplete != 0) {
        std::fprintf(stderr, "oddump: %s\n", first_problem.c_str());
        return 1;
    }
    if (rc != 0) {
        std::fprintf(stderr, "oddump: time-out after %d seconds\n", o.timeout + 4);
        return 1;
    }
    if (first) {
        // Nothing to dump is not a dump: a script asking a daemon that is not
        // there must not read success.
        std::fprintf(stderr, "oddump: no producer answered\n");
        return 1;
    }
    return 0;
}
