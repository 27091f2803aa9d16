// iscd: runs the host message bus broker until SIGTERM or SIGINT, then
// removes its socket. The broker itself is the one tests embed
// (tvo/isc_host.h); this program only reads its command line, checks that
// a group it is given can be given the socket, and waits for a signal.
#include "command_line.h"
#include "json_writer.h"

#include <tvo/isc_host.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const tools::CommandLine::Text kText = {
    "iscd",
    "[--socket PATH] [--group GROUP] [--budget MIB] [--stats]",
    "Runs the message bus broker in the foreground until SIGTERM or SIGINT.",
    "Exit status: 0 stopped by a signal; 1 the socket cannot be made; 2 bad usage.\n"
    "The line saying where it listens goes to standard error; standard output holds\n"
    "only the --stats document (or, with --stats, {\"error\": ..., \"exit\": N}).\n",
};

// Says why the socket could not be made; for a directory of the wrong
// owner or mode, which one and whose it is.
std::string explain(const char *path, int err) {
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos || slash == 0 ? "" : p.substr(0, slash);
    struct stat st;
    if (err == EPERM && !dir.empty() && ::lstat(dir.c_str(), &st) == 0) {
        char why[512];
        std::snprintf(why, sizeof why,
                      "cannot listen on %s: its directory %s belongs to uid %u with mode "
                      "%03o; it must be uid %u's and closed to others",
                      path, dir.c_str(), static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_mode & 07777),
                      static_cast<unsigned>(::geteuid()));
        return why;
    }
    return std::string("cannot listen on ") + path + ": " +
           (err == EEXIST ? "another broker is running there" : std::strerror(err));
}

// Whether this process may give its directory and socket to group g: root
// may give them to any group, anyone else only to a group of their own.
bool may_use_group(gid_t g) {
    if (::geteuid() == 0 || ::getegid() == g) return true;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> mine(static_cast<size_t>(std::max(n, 0)));
    return n > 0 && ::getgroups(n, mine.data()) == n &&
           std::find(mine.begin(), mine.end(), g) != mine.end();
}

void print_stats(FILE *out, const isc_broker_stats_t &st) {
    tools::JsonWriter w;
    w.begin_object()
        .field("frames", st.frames)
        .field("refused", st.refused)
        .field("peers_refused", st.peers_refused)
        .field("late", st.late)
        .field("overflows", st.overflows)
        .field("held_back", st.held_back)
        .end_object()
        .print(out);
}

}  // namespace

int main(int argc, char **argv) {
    tools::CommandLine cl(
        kText, {
                   {"socket", 0, "PATH",
                    "socket to listen on (default: $ISC_SOCKET, else\n"
                    "$XDG_RUNTIME_DIR/isc/isc.sock, else /tmp/isc-<uid>/isc.sock);\n"
                    "its directory is made 0700, the socket 0600"},
                   {"group", 0, "GROUP",
                    "also admit processes that have this group (a name or a number), as\n"
                    "their primary or a supplementary group (directory 0750, socket 0660,\n"
                    "both of that group); iscd must itself be in it unless it runs as\n"
                    "root; their clients set ISC_BROKER_UID to this broker's uid"},
                   {"budget", 0, "MIB",
                    "memory all queued frames may take (1 to 1048576, default 64); the\n"
                    "connections holding the most are closed beyond it"},
                   {"stats", 0, nullptr, "print the frame counters as JSON on exit"},
               });
    cl.json_errors_with("stats");
    cl.parse(argc, argv);
    const char *path = nullptr;
    int group = -1;
    uint64_t budget = 0;
    bool stats = false;
    for (const tools::GivenOption &o : cl.options()) {
        if (o.is("socket")) {
            if (o.value.empty()) cl.usage_error("--socket needs a path");
            path = o.value.c_str();
        } else if (o.is("budget")) {
            budget = static_cast<uint64_t>(cl.number(o, 1, 1 << 20)) << 20;
        } else if (o.is("group")) {
            if (const struct group *g = getgrnam(o.value.c_str()))
                group = static_cast<int>(g->gr_gid);
            else if (o.value.empty() || !(o.value[0] >= '0' && o.value[0] <= '9'))
                cl.usage_error("unknown group " + o.value);
            else  // the broker keeps a group as an int, -1 meaning none
                group = static_cast<int>(cl.number(o, 0, 0x7fffffff));
        } else if (o.is("stats")) {
            stats = true;
        }
    }
    if (!cl.words().empty()) cl.usage_error("unexpected word " + cl.words().front());
    // Errors go into the --stats document too (usage errors as well): a
    // script reading it must not wait for counters that will never come.
    auto fail = [&](const std::string &why) {
        cl.report_failure(tools::kExitFailed, why);
        return tools::kExitFailed;
    };
    if (group >= 0 && !may_use_group(static_cast<gid_t>(group)))
        return fail("--group " + std::to_string(group) +
                    ": this process is not in that group, so it cannot give the socket to it "
                    "(run iscd as a member of the group, or as root)");

    // Signals are taken by sigwait below, never by the broker's thread.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    char where[256];
    if (path == nullptr) path = isc_socket_path(where, sizeof where);
    if (path == nullptr) return fail("the default socket path is too long");
    const isc_broker_opts_t opts{group, budget, 0};
    isc_broker_t *b = isc_broker_start_opts(path, &opts);
    if (b == nullptr) return fail(explain(path, errno));
    std::fprintf(stderr, "iscd: listening on %s\n", path);

    int sig = 0;
    sigwait(&sigs, &sig);
    isc_broker_stats_t st;
    isc_broker_get_stats(b, &st);
    isc_broker_stop(b);
    if (stats) print_stats(stdout, st);
    return tools::kExitOk;
}
