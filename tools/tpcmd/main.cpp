// tpcmd: the operator's tool. Turns an operator's words into a test point
// command block (keywords abbreviated as the library's tables allow), sends
// it over the message bus to the process serving the named target and prints
// the reply; lists the targets on the bus; waits for a point's hit or
// trigger count; switches memory-allocation tracing of a process on and off.
#include "bus.h"
#include "failure.h"
#include "json.h"
#include "report.h"

#include <ruved/tp_cmd.h>
#include <ruved/tp_registry.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tpcmd;

namespace {

const char kUsage[] =
    "usage: tpcmd [OPTIONS] list\n"
    "       tpcmd [OPTIONS] TARGET show [all|index|requests|points|actions|targets]\n"
    "       tpcmd [OPTIONS] TARGET activate POINT [ACTION [ARG...]] [--delay N] [--count N] "
    "[--repeat N]\n"
    "       tpcmd [OPTIONS] TARGET enable\n"
    "       tpcmd [OPTIONS] TARGET disable [POINT | --all]\n"
    "       tpcmd [OPTIONS] TARGET wait POINT hits|trigs N\n"
    "       tpcmd [OPTIONS] mtrace PID on [NAME] | off\n"
    "\n"
    "Arms, shows and disarms the test points of a daemon over the message bus.\n"
    "TARGET is a target id as 'tpcmd list' shows it (class, unit, ':', instance).\n"
    "Command and section words may be abbreviated where that is unambiguous\n"
    "('set' is 'activate'; 'sh ind' is 'show index').\n"
    "\n"
    "  list       every target on the bus, with its handle and process id\n"
    "  show       the target's report (default: all); --json reads it into records\n"
    "  activate   arm POINT with ACTION (default: the point's own) and its arguments:\n"
    "             let --delay hits pass (0), then fire on --count hits (1), and do\n"
    "             that --repeat more times (0; -1 for ever)\n"
    "  enable     turn test points on without arming one\n"
    "  disable    drop the target's requests (POINT: that point's only; --all: every\n"
    "             target's in the process)\n"
    "  wait       return once POINT's hit or trigger count reaches N; fails after\n"
    "             --timeout\n"
    "  mtrace     start or stop memory-allocation tracing in process PID\n"
    "\n"
    "Options:\n"
    "  --socket PATH  the bus socket (default: $ISC_SOCKET, else iscd's default; see iscd --help)\n"
    "  --timeout S    seconds to wait for an answer, or for 'wait' (default 10)\n"
    "  --json         machine-readable output\n"
    "  --help         this text\n"
    "\n"
    "Examples:\n"
    "  tpcmd list\n"
    "  tpcmd portmgr0:main set port:poll TP:sleepms 300 --delay 2\n"
    "  tpcmd portmgr0:main show index\n"
    "  tpcmd portmgr0:main wait port:poll trigs 1 --timeout 5\n"
    "  tpcmd --json portmgr0:main show all\n"
    "  tpcmd portmgr0:main disable\n"
    "  tpcmd mtrace 4711 on portmgr\n"
    "\n"
    "Exit status: 0 done; 1 the target refused, answered badly or went away;\n"
    "2 bad parameter; 3 unknown target or process; 4 bus unreachable; 5 time-out.\n";

struct Options {
    bool json = false;
    int timeout_s = 10;
    bool all = false;
    std::string delay = "0", count = "1", repeat = "0";
    std::vector<std::string> words;
};

[[noreturn]] void bad(const std::string &why) {
    throw Failure(kBadParameter, why + " (see tpcmd --help)");
}

int number(const std::string &text, const char *what, long lo, long hi) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        bad(std::string(what) + " must be a number from " + std::to_string(lo) + " to " +
            std::to_string(hi) + ", not '" + text + "'");
    return static_cast<int>(v);
}

Options parse_options(int argc, char **argv) {
    Options o;
    bool words_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad(a + " needs a value");
            return argv[++i];
        };
        if (words_only || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            o.words.push_back(a);
        } else if (a == "--") {
            words_only = true;
        } else if (a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(kOk);
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--socket") {
            setenv("ISC_SOCKET", value().c_str(), 1);
        } else if (a == "--timeout") {
            o.timeout_s = number(value(), "--timeout", 1, 3600);
        } else if (a == "--delay") {
            o.delay = value();
        } else if (a == "--count") {
            o.count = value();
        } else if (a == "--repeat") {
            o.repeat = value();
        } else {
            bad("unknown option " + a);
        }
    }
    if (o.words.empty()) bad("nothing to do");
    return o;
}

// Copies text into a field of the command block, which keeps a NUL.
template <size_t N>
void put_text(char (&field)[N], const std::string &text, const char *what) {
    if (text.size() >= N)
        bad(std::string(what) + " '" + text + "' is longer than " + std::to_string(N - 1) +
            " characters");
    std::memcpy(field, text.c_str(), text.size() + 1);
}

void put_id(char *field, size_t room, const std::string &text, const char *what) {
    if (text.empty() || !tp_valid_id(text.c_str()))
        bad(std::string(what) + " '" + text +
            "' may hold only letters, digits, '_', '-', '.', ':' and '*'");
    if (text.size() >= room)
        bad(std::string(what) + " '" + text + "' is longer than " + std::to_string(room - 1) +
            " characters");
    std::memcpy(field, text.c_str(), text.size() + 1);
}

// Whether word abbreviates (or is) keyword.
bool abbreviates(const std::string &word, const char *keyword) {
    return !word.empty() && std::strncmp(keyword, word.c_str(), word.size()) == 0;
}

// The exit status a command's reply text stands for.
Exit reply_status(const std::string &reply) {
    if (reply.find("Request failed: parameter problem") != std::string::npos) return kBadParameter;
    if (reply.find("Request failed") != std::string::npos) return kFailed;
    if (reply.rfind("Unknown targetid: ", 0) == 0) return kUnknownTarget;
    return kOk;
}

void print_reply(const Options &o, const Target &t, const char *command, const std::string &reply) {
    if (o.json) {
        std::printf("{\"target\": %s, \"pid\": %d, \"command\": %s, \"reply\": %s}\n",
                    json_text(t.id).c_str(), static_cast<int>(t.pid), json_text(command).c_str(),
                    json_text(reply).c_str());
    } else {
        std::fputs(reply.c_str(), stdout);
    }
}

int do_list(const Options &o) {
    if (o.words.size() != 1) bad("list takes no further words");
    Bus bus(o.timeout_s);
    const std::vector<Target> all = bus.targets();
    if (o.json) {
        std::string out = "{\"targets\": [";
        for (size_t i = 0; i < all.size(); ++i)
            out += std::string(i ? ", " : "") + "{\"target\": " + json_text(all[i].id) +
                   ", \"handle\": " + json_handle(all[i].handle) +
                   ", \"pid\": " + std::to_string(all[i].pid) +
                   ", \"shared\": " + (all[i].shared ? "true" : "false") + "}";
        std::printf("%s]}\n", out.c_str());
        return kOk;
    }
    std::printf("%-24s %-10s %s\n", "TARGET", "HANDLE", "PID");
    for (const Target &t : all)
        std::printf("%-24s 0x%-8x %d%s\n", t.id.c_str(), t.handle, static_cast<int>(t.pid),
                    t.shared ? "  (handle shared with another process)" : "");
    return kOk;
}

int do_mtrace(const Options &o) {
    const std::vector<std::string> &w = o.words;
    if (w.size() < 3 || w.size() > 4) bad("mtrace takes PID on [NAME], or PID off");
    const pid_t pid = number(w[1], "PID", 1, 0x7FFFFFFF);
    const bool on = w[2] == "on";
    if (!on && w[2] != "off") bad("mtrace takes 'on' or 'off', not '" + w[2] + "'");
    if (!on && w.size() == 4) bad("mtrace PID off takes no name");
    const std::string name = w.size() == 4 ? w[3] : "mtrace";
    if (name.empty() || name.size() > 15) bad("the trace name must have 1 to 15 characters");
    Bus(o.timeout_s).mtrace(pid, on, name);
    if (o.json)
        std::printf("{\"pid\": %d, \"mtrace\": %s}\n", static_cast<int>(pid),
                    on ? "\"on\"" : "\"off\"");
    else
        std::printf("memory-allocation tracing %s in process %d\n", on ? "on" : "off",
                    static_cast<int>(pid));
    return kOk;
}

int do_show(const Options &o, Bus &bus, const Target &t, tp_cmdblk cmd) {
    const std::vector<std::string> &w = o.words;
    if (w.size() > 3) bad("show takes one section word");
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_ALL;
    if (w.size() == 3) {
        cmd.tpc_scmd = tp_scmd_match(w[2].c_str());
        if (cmd.tpc_scmd == TP_SCMD_MAX || cmd.tpc_scmd == TP_SCMD_NOTUSED)
            bad("unknown or ambiguous section '" + w[2] +
                "' (all, index, requests, points, actions, targets)");
    }
    const std::string reply = bus.command(t, cmd);
    if (o.json)
        std::printf("%s\n", report_json(report::parse_show_report(reply), t.id, reply).c_str());
    else
        std::fputs(reply.c_str(), stdout);
    return reply_status(reply);
}

int do_activate(const Options &o, Bus &bus, const Target &t, tp_cmdblk cmd) {
    const std::vector<std::string> &w = o.words;
    if (w.size() < 3) bad("activate needs a test point id");
    cmd.tpc_cmd = TP_CMD_ACTIVATE;
    put_id(cmd.tpc_tpid, sizeof cmd.tpc_tpid, w[2], "test point id");
    if (w.size() > 3) put_id(cmd.tpc_actid, sizeof cmd.tpc_actid, w[3], "action id");
    cmd.tpc_delay = number(o.delay, "--delay", 0, 0x7FFFFFFF);
    cmd.tpc_count = number(o.count, "--count", 1, 0x7FFFFFFF);
    cmd.tpc_repeat = number(o.repeat, "--repeat", -1, 0x7FFFFFFF);
    std::string args;
    for (size_t i = 4; i < w.size(); ++i) {
        if (w[i].empty() || w[i].find(' ') != std::string::npos)
            bad("an action argument must be one non-empty word");
        args += (i > 4 ? " " : "") + w[i];
    }
    put_text(cmd.tpc_argvbuf, args, "the action arguments");
    cmd.tpc_argc = w.size() > 4 ? static_cast<int32_t>(w.size() - 4) : 0;
    const std::string reply = bus.command(t, cmd);
    print_reply(o, t, "activate", reply);
    return reply_status(reply);
}

int do_wait(const Options &o, Bus &bus, const Target &t, tp_cmdblk cmd) {
    const std::vector<std::string> &w = o.words;
    if (w.size() != 5) bad("wait takes POINT hits|trigs N");
    const std::string point = w[2];
    const bool trigs = abbreviates(w[3], "trigs") || abbreviates(w[3], "triggers");
    if (!trigs && !abbreviates(w[3], "hits"))
        bad("wait counts 'hits' or 'trigs', not '" + w[3] + "'");
    const int goal = number(w[4], "N", 0, 0x7FFFFFFF);
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_INDEX;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
    const bool progress = !o.json && isatty(2);
    report::Counts c;
    for (int round = 0;; ++round) {
        c = report::counts_of(report::parse_show_report(bus.command(t, cmd)), point);
        const int have = trigs ? c.trigs : c.hits;
        if (have >= goal) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (progress) std::fputc('\n', stderr);
            throw Failure(kTimeout, "timed out after " + std::to_string(o.timeout_s) +
                                        " s: " + point + " has " + std::to_string(have) +
                                        (trigs ? " trigs" : " hits") + ", waiting for " +
                                        std::to_string(goal));
        }
        if (progress && round % 20 == 19)
            std::fprintf(stderr, "\rwaiting: %s %d/%d %s", point.c_str(), have, goal,
                         trigs ? "trigs" : "hits");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (progress) std::fputs("\r\033[K", stderr);
    if (o.json)
        std::printf("{\"target\": %s, \"point\": %s, \"hits\": %d, \"trigs\": %d}\n",
                    json_text(t.id).c_str(), json_text(point).c_str(), c.hits, c.trigs);
    else
        std::printf("%s: %d hits, %d trigs\n", point.c_str(), c.hits, c.trigs);
    return kOk;
}

int run(const Options &o) {
    const std::vector<std::string> &w = o.words;
    if (w[0] == "list") return do_list(o);
    if (w[0] == "mtrace") return do_mtrace(o);
    if (w.size() < 2)
        bad("what should target " + w[0] + " do? (show, activate, enable, disable, wait)");
    tp_cmdblk cmd{};
    put_text(cmd.tpc_tid, w[0], "target id");
    const std::string &verb = w[1];
    const int32_t code = verb.empty() ? TP_CMD_MAX : tp_cmd_match(verb.c_str());
    const bool wait = code == TP_CMD_MAX && abbreviates(verb, "wait");
    if (!wait && (code <= TP_CMD_NOTUSED || code >= TP_CMD_MAX))
        bad("unknown or ambiguous command '" + verb +
            "' (show, activate or set, enable, disable, wait)");
    if ((code == TP_CMD_ENABLE && w.size() > 2) || (code == TP_CMD_DISABLE && w.size() > 3))
        bad(verb + (code == TP_CMD_ENABLE ? " takes no further words" : " takes at most a POINT"));
    if (code == TP_CMD_DISABLE && w.size() == 3 && o.all) bad("disable POINT takes no --all");
    Bus bus(o.timeout_s);
    const Target t = bus.find(w[0]);
    if (wait) return do_wait(o, bus, t, cmd);
    switch (code) {
        case TP_CMD_SHOW:
            return do_show(o, bus, t, cmd);
        case TP_CMD_ACTIVATE:
            return do_activate(o, bus, t, cmd);
        default:
            break;
    }
    cmd.tpc_cmd = code;
    if (code == TP_CMD_DISABLE && o.all) cmd.tpc_hndl = TP_HNDL_ALL;
    if (code == TP_CMD_DISABLE && w.size() == 3) {
        cmd.tpc_cmd = TP_CMD_DISARM;
        put_id(cmd.tpc_tpid, sizeof cmd.tpc_tpid, w[2], "test point id");
    }
    const std::string reply = bus.command(t, cmd);
    if (reply.empty())
        throw Failure(kFailed, "target " + t.id + " gave no answer to " + verb +
                                   " (its library may predate disabling one point)");
    if (reply.rfind("Unknown test point ", 0) == 0) {
        print_reply(o, t, "disable", reply);
        return kFailed;
    }
    print_reply(o, t, code == TP_CMD_ENABLE ? "enable" : "disable", reply);
    return reply_status(reply);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(parse_options(argc, argv));
    } catch (const Failure &f) {
        std::fflush(stdout);
        std::fprintf(stderr, "tpcmd: %s\n", f.what());
        return f.code;
    }
}
