// iscd: runs the host message bus broker until SIGTERM or SIGINT, then
// removes its socket. The broker itself is the one tests embed
// (tvo/isc_host.h); this program only parses options and waits for a signal.
#include <tvo/isc_host.h>

#include <grp.h>
#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: iscd [--socket PATH] [--group GROUP] [--stats]\n"
                 "Runs the message bus broker in the foreground until SIGTERM or SIGINT.\n"
                 "  --socket PATH  socket to listen on (default: $ISC_SOCKET, else\n"
                 "                 /tmp/isc-<uid>/isc.sock); its directory is made 0700\n"
                 "  --group GROUP  also accept peers of this primary group (directory 0750)\n"
                 "  --stats        print the frame counters as JSON on exit\n"
                 "  --help         this text\n");
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    int group = -1;
    bool stats = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (std::strcmp(a, "--socket") == 0 && i + 1 < argc) {
            path = argv[++i];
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
    isc_broker_t *b = path != nullptr ? isc_broker_start(path, group) : nullptr;
    if (b == nullptr) {
        std::fprintf(stderr, "iscd: cannot listen on %s: %s\n",
                     path != nullptr ? path : "(path too long)", std::strerror(errno));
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
                    ", \"peers_refused\": %" PRIu64 ", \"late\": %" PRIu64 "}\n",
                    st.frames, st.refused, st.peers_refused, st.late);
    return 0;
}
