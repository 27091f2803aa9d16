// A daemon of the end-to-end tests: registers as a test point client of the
// RAS channel for the object id given as its argument, has the library start
// its service thread, says "ready" and waits to be killed.
#include <ruved/rasc.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e_target OID\n");
        return 2;
    }
    const uint32_t oid = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
    struct {
        char class_[16], unit[16];
        int32_t num;
        char instance[16];
    } ident = {"e2e", "u", 1, "daemon"};
    rasc_iscfd = -1;
    if (rastp_register(oid, &ident) != RASC_CTXT_TP || rasc_iscfd < 0) {
        std::fprintf(stderr, "e2e_target: registration failed (fd %d)\n", rasc_iscfd);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
