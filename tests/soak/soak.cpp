// ruved_soak: the load run. It starts a broker (iscd) on a private socket
// and many tptestd daemons whose threads reach their test points all the
// time (half of them also register and deregister a second target over and
// over), and runs operators that, through tpcmd over the bus, arm points to
// fire a known number of times and wait for it, arm points out of reach, read
// them back and disarm them, read the index, and switch allocation tracing
// on and off, while a requester asks every daemon for a dump (oddump) over
// and over, until the set time is up. Each operator owns its daemons, so
// its counts are exact. At the end every daemon's own firing counts, its
// run-time index and the operators' tallies must agree, no daemon's resident
// memory may have grown beyond the bound after its warm-up, and the broker's
// figures must show no refused frame; every dump must arrive whole. Prints progress every ten
// seconds and one summary line; exits 0 when every check held, 1 otherwise.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPoints = 8;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Options {
    double seconds = 30;
    int daemons = 6;
    int threads = 3;
    int operators = 3;
    long rss_growth_kb = 8192;
    std::string bin;  // folder of iscd, tptestd and tpcmd
};

int usage(FILE *to, int rc) {
    std::fprintf(to,
                 "usage: ruved_soak [--seconds S] [--daemons N] [--threads N] [--operators N]\n"
                 "                  [--rss-growth-kb KB] [--bin DIR]\n"
                 "Runs the load for S seconds (30) with N daemons (6) of N threads (3) each\n"
                 "and N operators (3); fails if counts disagree, a daemon's resident memory\n"
                 "grew by more than KB (8192) after its warm-up, or the broker refused a\n"
                 "frame. DIR holds iscd, tptestd and tpcmd (default: the build's).\n");
    return rc;
}

// A child process with its standard output (and error) on one pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child start(const std::vector<std::string> &args) {
    int p[2];
    if (pipe(p) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    return {pid, p[0]};
}

// One line from fd within limit seconds ("" at its end or on time-out).
std::string read_line(int fd, double limit) {
    std::string s;
    const double end = now_s() + limit;
    for (char c; now_s() < end;) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 200) != 1) continue;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        s += c;
    }
    return s;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Waits for pid at most limit seconds, then kills it; its exit code, or
// 1000 + signal.
int finish(pid_t pid, double limit) {
    const double end = now_s() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) != pid) {
        if (now_s() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(5000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

struct Run {
    int status;
    std::string out;
};

// Runs a tool to its end (at most two minutes), output and error together.
Run run(const std::vector<std::string> &args) {
    Child c = start(args);
    if (c.pid < 0) return {-1, ""};
    std::string out = read_all(c.out);
    close(c.out);
    return {finish(c.pid, 120), out};
}

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Daemon {
    std::string name, target;
    Child proc;
    long rss_base = 0, rss_max = 0;
    long tally[kPoints] = {};  // firings the operators saw, per point
    long index_trigs[kPoints] = {};
    long own_fires[kPoints] = {}, own_calls[kPoints] = {};
    long index_hits[kPoints] = {};
    std::string registry_base;  // "blocks, bytes" of the registry after the warm-up
};

// The registry's own memory ("memory": {"blocks": N, "bytes": M}) as a
// target reports it, or "" when the answer has none.
std::string registry_memory(const std::string &bin, const std::string &target) {
    const Run s = run({bin + "/tpcmd", "--json", target, "show", "all"});
    std::smatch m;
    if (s.status != 0 || !std::regex_search(s.out, m, std::regex("\"memory\": \\{[^}]*\\}")))
        return "";
    return m[0];
}

std::mutex problems_mu;
std::vector<std::string> problems;
void problem(const std::string &what) {
    std::lock_guard<std::mutex> g(problems_mu);
    if (problems.size() < 50) problems.push_back(what);
}

std::atomic<long> commands{0}, fired{0}, mtrace_toggles{0}, dumps{0};

// Asks every daemon for a dump with oddump, again and again until the
// deadline: each must arrive whole from every daemon.
void dump_loop(const Options &o, const std::vector<std::string> &targets, const std::string &out,
               double deadline) {
    for (int n = 0; now_s() < deadline; ++n) {
        std::vector<std::string> args{o.bin + "/oddump", "--out", out, "--timeout", "10"};
        if (n % 2 == 1) args.insert(args.end(), {"--level", "1"});
        const Run r = run(args);
        if (r.status != 0) problem("oddump: status " + std::to_string(r.status) + ": " + r.out);
        for (const std::string &t : targets) {
            bool whole = false;
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);)
                whole |=
                    line.rfind(t + " ", 0) == 0 && line.find(" complete ") != std::string::npos;
            if (!whole) problem("oddump: no whole dump from " + t + ": " + r.out);
        }
        ++dumps;
    }
}

// Per point of a "show index" JSON answer: hits and trigs.
bool read_index(const std::string &json, long hits[kPoints], long trigs[kPoints]) {
    static const std::regex row(
        "\\{\"point\": \"p([0-7])\", \"target\": \"[^\"]*\", \"action\": "
        "[^,]*, \"hits\": ([0-9]+), \"trigs\": ([0-9]+)");
    bool any = false;
    for (std::sregex_iterator it(json.begin(), json.end(), row), end; it != end; ++it) {
        const int p = std::stoi((*it)[1]);
        hits[p] += std::stol((*it)[2]);
        trigs[p] += std::stol((*it)[3]);
        any = true;
    }
    return any;
}

class Operator {
public:
    Operator(const Options &o, std::vector<Daemon *> mine, unsigned seed)
        : o_(o), mine_(std::move(mine)), seed_(seed) {}

    void loop(double deadline) {
        for (unsigned n = 0; now_s() < deadline; ++n) {
            Daemon &d = *mine_[n % mine_.size()];
            const int p = static_cast<int>(next() % kPoints);
            switch (next() % 8) {
                case 0:
                    arm_out_of_reach(d, p);
                    break;
                case 1:
                    read_index_of(d);
                    break;
                case 2:
                    toggle_mtrace(d);
                    break;
                default:
                    arm_and_fire(d, p);
            }
        }
        // Tracing is left as it is: a daemon must also stop cleanly with it on.
    }

private:
    unsigned next() {
        seed_ = seed_ * 1103515245u + 12345u;
        return seed_ >> 8;
    }
    Run tpcmd(std::vector<std::string> args) {
        args.insert(args.begin(), {o_.bin + "/tpcmd", "--timeout", "30"});
        ++commands;
        return run(args);
    }
    void expect_ok(const Run &r, const std::string &what) {
        if (r.status != 0)
            problem(what + ": status " + std::to_string(r.status) + ": " +
                    r.out.substr(0, r.out.find_last_not_of('\n') + 1));
    }
    // Arms p to fire count * (repeat + 1) times and waits until it has.
    void arm_and_fire(Daemon &d, int p) {
        const std::string point = "p" + std::to_string(p);
        const long count = 1 + next() % 3, repeat = next() % 2;
        const Run a = tpcmd({d.target, "activate", point, "LD:count", "--count",
                             std::to_string(count), "--repeat", std::to_string(repeat)});
        expect_ok(a, d.target + " activate " + point);
        if (a.status != 0) return;
        // The wait counts the new request's firings only.
        const long want = count * (repeat + 1);
        const Run w =
            tpcmd({d.target, "wait", point, "trigs", std::to_string(want), "--timeout", "60"});
        expect_ok(w, d.target + " wait " + point);
        if (w.status == 0) {
            d.tally[p] += want;
            fired += want;
        }
    }
    // Arms p beyond reach, reads the request back, and disarms the target.
    void arm_out_of_reach(Daemon &d, int p) {
        const std::string point = "p" + std::to_string(p);
        expect_ok(tpcmd({d.target, "activate", point, "LD:count", "--delay", "2000000000"}),
                  d.target + " activate out of reach");
        const Run s = tpcmd({"--json", d.target, "show", "requests"});
        expect_ok(s, d.target + " show requests");
        if (s.out.find("\"active\": [{\"point\": \"" + point + "\"") == std::string::npos)
            problem(d.target + ": the armed request of " + point + " is not shown: " + s.out);
        const Run off = tpcmd({d.target, "disable"});
        expect_ok(off, d.target + " disable");
        if (off.out != "Disabled\n") problem(d.target + ": disable answered " + off.out);
    }
    void read_index_of(Daemon &d) {
        const Run s = tpcmd({"--json", d.target, "show", "index"});
        expect_ok(s, d.target + " show index");
        long hits[kPoints] = {}, trigs[kPoints] = {};
        if (s.status == 0 && !read_index(s.out, hits, trigs))
            problem(d.target + ": no index rows in " + s.out);
        for (int p = 0; p < kPoints; ++p)
            if (s.status == 0 && trigs[p] != d.tally[p])
                problem(d.target + ": index shows " + std::to_string(trigs[p]) + " trigs of p" +
                        std::to_string(p) + ", the operator saw " + std::to_string(d.tally[p]));
    }
    void toggle_mtrace(Daemon &d) {
        const bool on = !tracing_on_(&d);
        std::vector<std::string> args{"mtrace", std::to_string(d.proc.pid), on ? "on" : "off"};
        if (on) args.push_back("soak");
        const Run r = tpcmd(args);
        expect_ok(r, d.target + " mtrace");
        if (r.status == 0) {
            tracing_[&d] = on;
            ++mtrace_toggles;
        }
    }
    bool tracing_on_(Daemon *d) { return tracing_[d]; }

    const Options &o_;
    std::vector<Daemon *> mine_;
    unsigned seed_;
    std::map<Daemon *, bool> tracing_;
};

}  // namespace

int main(int argc, char **argv) {
    Options o;
#ifdef SOAK_BIN_DIR
    o.bin = SOAK_BIN_DIR;
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--help") return usage(stdout, 0);
        if (!more) return usage(stderr, 2);
        const std::string v = argv[++i];
        char *end = nullptr;
        const double n = std::strtod(v.c_str(), &end);
        const bool num = !v.empty() && *end == '\0' && n >= 1 && n <= 1e7;
        if (a == "--bin") {
            o.bin = v;
        } else if (!num) {
            std::fprintf(stderr, "ruved_soak: %s takes a number from 1\n", a.c_str());
            return 2;
        } else if (a == "--seconds") {
            o.seconds = n;
        } else if (a == "--daemons" && n <= 60) {
            o.daemons = static_cast<int>(n);
        } else if (a == "--threads" && n <= 64) {
            o.threads = static_cast<int>(n);
        } else if (a == "--operators" && n <= 60) {
            o.operators = static_cast<int>(n);
        } else if (a == "--rss-growth-kb") {
            o.rss_growth_kb = static_cast<long>(n);
        } else {
            return usage(stderr, 2);
        }
    }
    if (o.operators > o.daemons) o.operators = o.daemons;
    signal(SIGPIPE, SIG_IGN);

    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/soak.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::fprintf(stderr, "ruved_soak: cannot make a folder under %s\n", dir.c_str());
        return 1;
    }
    const std::string sock = dir + "/isc/isc.sock";
    setenv("ISC_SOCKET", sock.c_str(), 1);
    unsetenv("TVO_TRACE_DIR");  // traces stay in the daemons' bounded rings
    setenv("RUVED_TP_DBG_FILE", (dir + "/tp.dbg").c_str(), 1);
    setenv("RUVED_TP_DEVICE", "/dev/tp", 1);
    // The event-log stand-in keeps copies of the firings for tests; a few
    // suffice here, or they would count as growth.
    setenv("TVO_RASEVT_KEEP", "1024", 1);

    Child iscd = start({o.bin + "/iscd", "--socket", sock, "--stats"});
    if (read_line(iscd.out, 30) != "iscd: listening on " + sock) {
        std::fprintf(stderr, "ruved_soak: iscd did not start from %s\n", o.bin.c_str());
        return 1;
    }
    std::vector<Daemon> daemons(static_cast<size_t>(o.daemons));
    for (int i = 0; i < o.daemons; ++i) {
        Daemon &d = daemons[static_cast<size_t>(i)];
        d.name = "d" + std::to_string(i);
        d.target = "tptest0:" + d.name;
        std::vector<std::string> args{
            o.bin + "/tptestd",        "--instance",    d.name, "--threads",
            std::to_string(o.threads), "--interval-us", "200"};
        if (i % 2 == 1) args.push_back("--churn");
        d.proc = start(args);
        std::string line;
        while (!(line = read_line(d.proc.out, 30)).empty() &&
               line.find(" ready, ") == std::string::npos) {
        }
        if (line.find(" ready, ") == std::string::npos) problem(d.target + " did not start");
    }
    // Warm-up: the daemons' allocators and the broker's queues settle.
    usleep(2000 * 1000);
    for (Daemon &d : daemons) {
        d.rss_base = d.rss_max = rss_kb(d.proc.pid);
        // Every kind of command once first: the interpreter's own test point
        // gets its index blocks.
        run({o.bin + "/tpcmd", d.target, "activate", "p0", "LD:count", "--delay", "2000000000"});
        run({o.bin + "/tpcmd", d.target, "disable"});
        d.registry_base = registry_memory(o.bin, d.target);
    }

    std::printf("soak: %d daemons x %d threads, %d operators, %.0f s, bus %s\n", o.daemons,
                o.threads, o.operators, o.seconds, sock.c_str());
    std::fflush(stdout);
    const double start_s = now_s(), deadline = start_s + o.seconds;
    std::vector<std::thread> ops;
    for (int k = 0; k < o.operators && problems.empty(); ++k) {
        std::vector<Daemon *> mine;
        for (int i = k; i < o.daemons; i += o.operators)
            mine.push_back(&daemons[static_cast<size_t>(i)]);
        ops.emplace_back([&o, mine, k, deadline] {
            Operator(o, mine, 7919u * static_cast<unsigned>(k + 1)).loop(deadline);
        });
    }
    std::vector<std::string> targets;
    for (const Daemon &d : daemons) targets.push_back(d.target);
    ops.emplace_back(
        [&o, targets, dir, deadline] { dump_loop(o, targets, dir + "/dumps", deadline); });
    for (double next_report = start_s + 10; now_s() < deadline; usleep(250 * 1000)) {
        long growth = 0;
        for (Daemon &d : daemons) {
            d.rss_max = std::max(d.rss_max, rss_kb(d.proc.pid));
            growth = std::max(growth, d.rss_max - d.rss_base);
        }
        if (now_s() >= next_report) {
            std::printf(
                "soak: %.0f s, %ld commands, %ld firings seen, %ld tracing switches, "
                "largest memory growth %ld kB\n",
                now_s() - start_s, commands.load(), fired.load(), mtrace_toggles.load(), growth);
            std::fflush(stdout);
            next_report += 10;
        }
    }
    for (std::thread &t : ops) t.join();

    // Final reading: the index through the bus, then the daemons' own counts.
    long growth_max = 0;
    for (Daemon &d : daemons) {
        const Run s = run({o.bin + "/tpcmd", "--json", d.target, "show", "index"});
        if (s.status != 0 || !read_index(s.out, d.index_hits, d.index_trigs))
            problem(d.target + ": final show index failed: " + s.out);
        // A churning daemon's registry holds its second target or not,
        // depending on the moment; the others' must be as after the warm-up.
        const bool churns = (&d - daemons.data()) % 2 == 1;
        const std::string registry = registry_memory(o.bin, d.target);
        if (registry.empty() || (!churns && registry != d.registry_base))
            problem(d.target + ": registry memory " + d.registry_base + " after the warm-up, " +
                    registry + " at the end");
        d.rss_max = std::max(d.rss_max, rss_kb(d.proc.pid));
        growth_max = std::max(growth_max, d.rss_max - d.rss_base);
        if (d.rss_max - d.rss_base > o.rss_growth_kb)
            problem(d.target + ": resident memory grew from " + std::to_string(d.rss_base) +
                    " to " + std::to_string(d.rss_max) + " kB");
        kill(d.proc.pid, SIGTERM);
        std::string last, line;
        while (!(line = read_line(d.proc.out, 60)).empty()) last = line;
        close(d.proc.out);
        const int st = finish(d.proc.pid, 60);
        if (st != 0) problem(d.target + ": exit status " + std::to_string(st));
        static const std::regex own("p([0-7])=([0-9]+)/([0-9]+)");
        int seen = 0;
        for (std::sregex_iterator it(last.begin(), last.end(), own), end; it != end; ++it, ++seen) {
            const int p = std::stoi((*it)[1]);
            d.own_calls[p] = std::stol((*it)[2]);
            d.own_fires[p] = std::stol((*it)[3]);
        }
        if (seen != kPoints) problem(d.target + ": no final counts in: " + last);
        for (int p = 0; p < kPoints; ++p) {
            const std::string at = d.target + " p" + std::to_string(p) + ": ";
            if (d.own_fires[p] != d.tally[p] || d.index_trigs[p] != d.tally[p])
                problem(at + "fired " + std::to_string(d.own_fires[p]) + ", index trigs " +
                        std::to_string(d.index_trigs[p]) + ", operators saw " +
                        std::to_string(d.tally[p]));
            if (d.index_hits[p] > d.own_calls[p])
                problem(at + "index hits " + std::to_string(d.index_hits[p]) + " beyond " +
                        std::to_string(d.own_calls[p]) + " calls");
        }
    }
    kill(iscd.pid, SIGTERM);
    const std::string stats = read_all(iscd.out);
    close(iscd.out);
    if (finish(iscd.pid, 60) != 0) problem("iscd did not stop cleanly");
    std::smatch m;
    if (!std::regex_search(stats, m,
                           std::regex("\"refused\": ([0-9]+), \"peers_refused\": ([0-9]+)")))
        problem("no figures from iscd --stats: " + stats);
    else if (m[1] != "0" || m[2] != "0")
        problem("the broker refused frames or peers: " + stats);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    std::printf(
        "soak: %.0f s, %d daemons, %ld commands, %ld firings seen, %ld tracing switches, "
        "%ld dumps, largest memory growth %ld kB (bound %ld), broker: %s\n",
        now_s() - start_s, o.daemons, commands.load(), fired.load(), mtrace_toggles.load(),
        dumps.load(), growth_max, o.rss_growth_kb,
        stats.substr(stats.find('{'), stats.find('}') - stats.find('{') + 1).c_str());
    std::string growths;
    for (const Daemon &d : daemons)
        growths += " " + d.name + "=" + std::to_string(d.rss_max - d.rss_base);
    std::printf("soak: memory growth per daemon (kB):%s\n", growths.c_str());
    for (const std::string &p : problems) std::printf("soak: FAILED: %s\n", p.c_str());
    std::printf("soak: %s\n", problems.empty() ? "passed" : "failed");
    return problems.empty() ? 0 : 1;
}
