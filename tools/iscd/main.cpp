// iscd: runs the host message bus broker until SIGTERM or SIGINT, then
// removes its socket. The broker itself is the one tests embed
// (tvo/isc_host.h); this program only parses options and waits for a signal.
#include <tvo/isc_host.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: iscd [--socket PATH] [--group GROUP] [--budget MIB] [--stats]\n"
                 "Runs the message bus broker in the foreground until SIGTERM or SIGINT.\n"
                 "  --socket PATH  socket to listen on (default: $ISC_SOCKET, else\n"
                 "                 $XDG_RUNTIME_DIR/isc/isc.sock, else /tmp/isc-<uid>/isc.sock);\n"
                 "                 its directory is made 0700, the socket 0600\n"
                 "  --group GROUP  also admit processes that have this group, as their primary\n"
                 "                 or a supplementary group (directory 0750, socket 0660, both\n"
                 "                 of that group); their clients set ISC_BROKER_UID to this\n"
                 "                 broker's uid unless it runs as root\n"
                 "  --budget MIB   memory all queued frames may take (default 64); the\n"
                 "                 connections holding the most are closed beyond it\n"
                 "  --stats        print the frame counters as JSON on exit\n"
                 "  --help         this text\n");
}

// Says why the socket could not be made; for a directory of the wrong
// owner or mode, which one and whose it is.
void explain(const char *path, int err) {
    const std::string dir = [&] {
        const std::string p = path;
        const size_t slash = p.rfind('/');
        return slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
    }();
    struct stat st;
    if (err == EPERM && !dir.empty() && ::lstat(dir.c_str(), &st) == 0) {
        std::fprintf(stderr,
                     "iscd: cannot listen on %s: its directory %s belongs to uid %u with mode "
                     "%03o; it must be uid %u's and closed to others\n",
                     path, dir.c_str(), static_cast<unsigned>(st.st_uid),
                     static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(::geteuid()));
        return;
    }
    std::fprintf(stderr, "iscd: cannot listen on %s: %s\n", path,
                 err == EEXIST ? "another broker is running there" : std::strerror(err));
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    int group = -1;
    uint64_t budget = 0;
    bool stats = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (std::strcmp(a, "--socket") == 0 && i + 1 < argc) {
            path = argv[++i];
            if (*path == '\0') {
                std::fprintf(stderr, "iscd: --socket needs a path\n");
                return 2;
            }
        } else if (std::strcmp(a, "--budget") == 0 && i + 1 < argc) {
            char *end = nullptr;
            const unsigned long long mib = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || argv[i][0] == '-' || mib == 0 || mib > 1u << 20) {
                std::fprintf(stderr, "iscd: --budget takes a number of MiB, 1 to 1048576\n");
                return 2;
            }
            budget = mib << 20;
        } else if (std::strcmp(a, "--group") == 0 && i + 1 < argc) {
            const char *name = argv[++i];
            if (const struct group *g = getgrnam(name)) {
                group = static_cast<int>(g->gr_gid);
            } else {
                char *end = nullptr;
                long v = std::strtol(name, &end, 10);
                if (end == name || *end != '\0' || v < 0) {
                    std::fprintf(stderr, "iscd: unknown group %s\n", name);
                    return 2;
                }
                group = static_cast<int>(v);
            }
        } else if (std::strcmp(a, "--stats") == 0) {
            stats = true;
        } else {
            std::fprintf(stderr, "iscd: unknown or incomplete option %s (see --help)\n", a);
            return 2;
        }
    }

    // Signals are taken by sigwait below, never by the broker's thread.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    char where[256];
    if (path == nullptr) path = isc_socket_path(where, sizeof where);
    if (path == nullptr) {
        std::fprintf(stderr, "iscd: the default socket path is too long\n");
        return 1;
    }
    const isc_broker_opts_t opts{group, budget, 0};
    isc_broker_t *b = isc_broker_start_opts(path, &opts);
    if (b == nullptr) {
        explain(path, errno);
        return 1;
    }
    std::printf("iscd: listening on %s\n", path);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&sigs, &sig);
    isc_broker_stats_t st;
    isc_broker_get_stats(b, &st);
    isc_broker_stop(b);
    if (stats)
        std::printf("{\"frames\": %" PRIu64 ", \"refused\": %" PRIu64
                    ", \"peers_refused\": %" PRIu64 ", \"late\": %" PRIu64
                    ", \"overflows\": %" PRIu64 "}\n",
                    st.frames, st.refused, st.peers_refused, st.late, st.overflows);
    return 0;
}
