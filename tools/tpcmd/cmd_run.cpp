// run: arms a point, runs a command with the fault armed, and disarms the
// point however the command ends (it succeeds, fails, cannot start, or the
// operator interrupts). The command runs with tpcmd's standard input and
// error, and its standard output (its standard error, with --json, so that
// tpcmd's output is its JSON document alone), never through a shell.
// SIGINT, SIGTERM and SIGHUP sent to tpcmd by another process are passed on
// to the command; one from the terminal reached the command already. tpcmd
// exits as the command did (128 + N for signal N), or 6 when the point was
// expected to fire more often than it did.
#include "commands.h"

#include "json_writer.h"
#include "terminal_text.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace tpcmd {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCannotStart = 127;  // what a shell answers for a command it cannot run

// The command's pid once it runs, and a signal sent to tpcmd before that.
std::atomic<pid_t> g_child{0};
std::atomic<int> g_pending{0};

void pass_on(int sig, siginfo_t *info, void *) {
    const pid_t child = g_child.load();
    if (child <= 0)
        g_pending.store(sig);
    else if (info->si_code == SI_USER || info->si_code == SI_QUEUE)  // not the terminal's
        kill(child, sig);
}

// How the command ended.
struct Ended {
    int status = 0;  // its exit status, or 128 + the signal that ended it
    int signal = 0;  // that signal, or 0
};

// Runs words to their end; kCannotStart, said on standard error, when they
// cannot be started. An interrupt that came while the point was armed ends
// the run before the command starts.
Ended run_command(const std::vector<std::string> &words, bool json) {
    if (const int sig = g_pending.exchange(0); sig != 0) return {128 + sig, sig};
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (json) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    std::fflush(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "tpcmd: cannot run %s: %s\n", tools::terminal_text(words[0]).c_str(),
                     std::strerror(rc));
        return {kCannotStart, 0};
    }
    g_child.store(pid);
    if (const int sig = g_pending.exchange(0); sig != 0) kill(pid, sig);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    g_child.store(0);
    if (WIFSIGNALED(st)) return {128 + WTERMSIG(st), WTERMSIG(st)};
    return {WEXITSTATUS(st), 0};
}

void print(const Options &o, const Target &t, const std::string &point,
           const ruved::report::Counts &c, const Ended &e, const Armed &a) {
    if (o.json) {
        tools::JsonWriter w;
        w.begin_object().field("target", t.id).field("pid", t.pid).field("point", point);
        w.field("hits", c.hits).field("trigs", c.trigs);
        w.key("command").begin_array();
        for (const std::string &word : o.command) w.value(word);
        w.end_array().field("status", e.status);
        if (e.signal != 0)
            w.field("signal", e.signal);
        else
            w.key("signal").null();
        if (o.expect_trigs)
            w.field("expect_trigs", *o.expect_trigs);
        else
            w.key("expect_trigs").null();
        if (a.seed)
            w.field("seed", *a.seed);
        else
            w.key("seed").null();
        w.end_object().print(out());
        return;
    }
    std::fprintf(out(), "%s: %d hits, %d trigs during the run; the command %s %d\n",
                 tools::terminal_text(point).c_str(), c.hits, c.trigs,
                 e.signal != 0 ? "was ended by signal" : "exited",
                 e.signal != 0 ? e.signal : e.status);
    if (a.seed)
        std::fprintf(out(), "Chance draws with seed %llu\n",
                     static_cast<unsigned long long>(*a.seed));
}

}  // namespace

int do_run(const Options &o, const Bus &bus, const Target &t) {
    const std::vector<std::string> &w = o.words;
    if (w.size() < 4) bad("run needs POINT and ACTION, then '--' and the command");
    if (o.command.empty()) bad("run needs a command after '--'");
    const std::vector<std::string> args(w.begin() + 4, w.end());

    struct sigaction sa {};
    sa.sa_sigaction = pass_on;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    struct sigaction before[std::size(kSignals)];
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &before[i]);

    const Armed a = arm_point(o, bus, t, w[2], w[3], args, /*alone=*/true);
    const Ended e = run_command(o.command, o.json);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &before[i], nullptr);

    // The counts first, while the request is still there to count from;
    // the point is disarmed whether or not they could be read.
    ruved::report::Counts c;
    std::string point = w[2];
    std::string lost;
    try {
        const ruved::report::PointQuery q = query_point(bus, t, w[2], "");
        c = q.since_armed;
        point = q.point;
    } catch (const Failure &f) {
        lost = f.what();
    }
    try {
        disarm_point(bus, t, w[2]);
    } catch (const Failure &f) {
        if (lost.empty()) lost = f.what();
    }
    if (!lost.empty())
        throw Failure(kFailed,
                      lost + " after the run (the command " +
                          (e.signal != 0 ? "was ended by signal " + std::to_string(e.signal)
                                         : "exited " + std::to_string(e.status)) +
                          ")");
    print(o, t, point, c, e, a);
    if (o.expect_trigs && c.trigs < *o.expect_trigs) {
        std::fprintf(stderr, "tpcmd: %s fired %d times during the run, expected at least %d\n",
                     tools::terminal_text(point).c_str(), c.trigs, *o.expect_trigs);
        return kNotFired;
    }
    return e.status;
}

}  // namespace tpcmd
