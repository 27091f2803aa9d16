// Fuzzes the reader of show reports that tpcmd and the scoped helper use
// (ruved/tp_report.hpp) two ways. An input whose first byte has bit 7 set is
// text: the rest is read as a show report and as a point query's reply, so
// any bytes a daemon may answer with are read without harm. Otherwise the
// input is a sequence of up to kMaxOps operations on the small registry of
// the command targets (fuzz_fixture.h), each an op byte and its data:
//   0 activate  target, point and action (each picked from a list), delay,
//               count, repeat, the argument count and an argument text
//               (a length byte and that many bytes)
//   1 pass      a call site and a handle: one testpoint pass, which counts
//               a hit and may fire
//   2 disable   a target
//   3 command   a 232-byte command block as it comes
// after which the registry's "show all" report for every handle is read
// back and must give what the registry holds: its targets, every index
// block's counts and armed request, the waiting and active requests (point,
// action, target, handle, counts, arguments), the memory line, in order,
// and no cut. Arguments never hold a quote, CR or LF here: the report
// prints arguments as they are, so such an argument can end its line early
// or a quoted text, and no reader can then tell it from report lines.
#include "fuzz_fixture.h"

#include "registry/hit_counts.h"

#include <ruved/tp_cmd.h>
#include <ruved/tp_report.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The hits of a block as the report counts them (every thread's summed).
int32_t reported_hits(const tp_iblk *ib) NO_THREAD_SAFETY_ANALYSIS {
    ruved::detail::RegistryLock lock;
    return ruved::detail::block_hits(ib);
}

namespace rep = ruved::report;

constexpr size_t kMaxOps = 16;
constexpr uint32_t kReportSize = 1u << 16;

[[noreturn]] void fail(const char *what) { fuzzfix::fail("tp_report", what); }

const char *const kTargets[] = {"swA:0", "swB:1", "swC:2"};
const char *const kPoints[] = {"port:up", "portal", "fan", "link", "a:b", "port*", "*", "ghost"};
const char *const kActions[] = {"", "TP:verify", "TP:sleepms", "APP:reset", "ALL:x", "X:y"};
const char *const kSites[] = {fuzzfix::site_port_up, fuzzfix::site_fan, fuzzfix::site_link,
                              fuzzfix::site_ghost};

// The reader cannot tell these apart from the report's own lines.
void sanitize(char *text, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '"' || text[i] == '\n' || text[i] == '\r') text[i] = '_';
}

void run_command(tp_cmdblk &cmd) {
    sanitize(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf);
    char reply[4096];
    (void)tp_command(reply, sizeof reply, &cmd);
    fuzzfix::after_command("tp_report");
}

template <size_t N>
const char *pick(const char *const (&list)[N], uint8_t b) {
    return list[b % N];
}

void put(char *dst, size_t n, const char *text) { std::snprintf(dst, n, "%s", text); }

void check_request(const rep::Request &got, const tp_actparms *ap) {
    std::vector<std::string> args;
    for (int32_t i = 0; ap->ap_argv != nullptr && i < ap->ap_argc; ++i)
        args.emplace_back(ap->ap_argv[i] != nullptr ? ap->ap_argv[i] : "");
    if (got.point != ap->ap_id || got.action != ap->ap_actid || got.target != ap->ap_target ||
        got.handle != ap->ap_handle || got.delay != ap->ap_delay || got.count != ap->ap_count ||
        got.repeat != ap->ap_repeat || got.rdelay != ap->ap_rdelay || got.rcount != ap->ap_rcount ||
        got.rrepeat != ap->ap_rrepeat || got.args != args)
        fail("a request read back is not the registry's");
}

void check_requests(const std::vector<rep::Request> &got, const tp_actparms *list) {
    size_t i = 0;
    for (const tp_actparms *ap = list; ap != nullptr; ap = ap->ap_next, ++i) {
        if (i == got.size()) fail("a request is missing from the report");
        check_request(got[i], ap);
    }
    if (i != got.size()) fail("the report holds a request the registry has not");
}

// The show report of every handle, read back against the registry.
void check_report() {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = 1;  // all
    cmd.tpc_hndl = TP_HNDL_ALL;
    std::string text(kReportSize, '\0');
    const int32_t n = tp_command(text.data(), kReportSize, &cmd);
    if (n <= 0 || static_cast<uint32_t>(n) >= kReportSize) fail("the report does not fit");
    text.resize(static_cast<size_t>(n));
    const rep::ShowReport r = rep::parse_show_report(text);
    if (r.truncated) fail("a whole report read as cut");
    if (!r.memory || r.memory->first != tp_root.tpr_nblocks ||
        r.memory->second != tp_root.tpr_nbytes)
        fail("the memory line read back is not the registry's");

    size_t t = 0;
    for (const tp_tpdir *d = tp_root.tpr_tgtdirs; d != nullptr; d = d->tpd_next, ++t)
        if (t >= r.targets.size() || r.targets[t].handle != d->tpd_handle ||
            r.targets[t].id != d->tpd_tgtlist[0].tpt_idbuf)
            fail("a target read back is not the registry's");
    if (t != r.targets.size()) fail("the report holds a target the registry has not");

    size_t k = 0;
    for (tp_iblk *head : tp_root.tpr_index) {
        for (const tp_iblk *ib = head; ib != nullptr; ib = ib->tpi_next, ++k) {
            if (k >= r.index.size()) fail("an index block is missing from the report");
            const rep::IndexRow &row = r.index[k];
            if (row.hits != reported_hits(ib) || row.trigs != ib->tpi_trigs ||
                row.armed.has_value() != (ib->tpi_parms != nullptr))
                fail("an index row read back is not the registry's");
            if (row.armed) check_request(*row.armed, ib->tpi_parms);
        }
    }
    if (k != r.index.size()) fail("the report holds an index row the registry has not");
    check_requests(r.waiting, tp_root.tpr_wait);
    check_requests(r.active, tp_root.tpr_active);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("tp_report");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0 && (data[0] & 0x80)) {
        const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
        const rep::ShowReport r = rep::parse_show_report(text);
        const rep::PointQuery q = rep::parse_point_query(text);
        (void)rep::counts_of(r, q.point);
        return 0;
    }
    fuzzfix::fresh_small_registry();
    size_t at = 0;
    auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    for (size_t n = 0; n < kMaxOps && at < size; ++n) {
        tp_cmdblk cmd{};
        switch (byte() % 4) {
            case 0: {
                cmd.tpc_cmd = TP_CMD_ACTIVATE;
                put(cmd.tpc_tid, sizeof cmd.tpc_tid, pick(kTargets, byte()));
                put(cmd.tpc_tpid, sizeof cmd.tpc_tpid, pick(kPoints, byte()));
                put(cmd.tpc_actid, sizeof cmd.tpc_actid, pick(kActions, byte()));
                cmd.tpc_delay = static_cast<int8_t>(byte());
                cmd.tpc_count = static_cast<int8_t>(byte());
                cmd.tpc_repeat = static_cast<int8_t>(byte());
                cmd.tpc_argc = byte() % 17;
                const size_t len = std::min<size_t>(byte() % sizeof cmd.tpc_argvbuf, size - at);
                std::memcpy(cmd.tpc_argvbuf, data + at, len);
                at += len;
                run_command(cmd);
                break;
            }
            case 1: {
                const char *site = pick(kSites, byte());
                testpoint(byte() & 1 ? fuzzfix::kH2 : fuzzfix::kH1, site, "*", nullptr);
                break;
            }
            case 2:
                cmd.tpc_cmd = TP_CMD_DISABLE;
                put(cmd.tpc_tid, sizeof cmd.tpc_tid, pick(kTargets, byte()));
                run_command(cmd);
                break;
            default: {
                const size_t len = std::min(sizeof cmd, size - at);
                std::memcpy(&cmd, data + at, len);
                at += len;
                run_command(cmd);
                break;
            }
        }
    }
    check_report();
    fuzzfix::end_input();
    return 0;
}
