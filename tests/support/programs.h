// Starting the project's programs from a test: through the emulator of a
// cross build (EMULATOR, its words joined by '|') when there is one, with
// standard output readable line by line through a pipe.
#pragma once

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bustest {

// Starts program with args (through the emulator of a cross build, its
// words joined by '|'), its standard output (and with err its standard
// error too) readable through *out.
inline pid_t launch(std::vector<std::string> args, int *out, bool err = false) {
#ifdef EMULATOR
    std::vector<std::string> emu;
    for (std::string rest = EMULATOR;;) {
        const size_t sep = rest.find('|');
        emu.push_back(rest.substr(0, sep));
        if (sep == std::string::npos) break;
        rest = rest.substr(sep + 1);
    }
    args.insert(args.begin(), emu.begin(), emu.end());
#endif
    int p[2];
    if (pipe(p) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        if (err) dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    *out = p[0];
    return pid;
}

// Reads a line from fd within limit seconds.
inline std::string line_of(int fd, double limit = 60) {
    std::string s;
    char c;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (static_cast<double>(t.tv_sec - t0.tv_sec) > limit) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        s += c;
    }
    return s;
}

}  // namespace bustest
