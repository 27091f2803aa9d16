// Starting the project's programs from a test: through the emulator of a
// cross build (EMULATOR, its words joined by '|') when there is one, with
// standard output (and standard error) readable line by line through pipes.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bustest {

// The program's words with the emulator of a cross build in front.
inline std::vector<std::string> emulated(std::vector<std::string> args) {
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
    return args;
}

// Starts program with args (through the emulator of a cross build), its
// standard output readable through *out; with err its standard error
// through *err, or through *out as well when err is out.
inline pid_t launch(std::vector<std::string> args, int *out, int *err = nullptr) {
    args = emulated(std::move(args));
    int o[2], e[2] = {-1, -1};
    if (pipe(o) != 0) return -1;
    if (err != nullptr && err != out && pipe(e) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        if (err != nullptr) dup2(err == out ? o[1] : e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1]})
            if (fd >= 0) close(fd);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(o[1]);
    *out = o[0];
    if (e[1] >= 0) close(e[1]);
    if (err != nullptr && err != out) *err = e[0];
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

// How a program run to its end went: its exit status (1000 + the signal
// when one ended it, -1 when it overran its limit and was killed) and what
// it wrote on standard output and on standard error, kept apart.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs a program to its end, within limit seconds.
inline Ran run_program(std::vector<std::string> args, double limit = 60) {
    int out = -1, err = -1;
    const pid_t pid = launch(std::move(args), &out, &err);
    Ran r;
    if (pid < 0) return r;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    bool late = false;
    for (int open = 2; open > 0;) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (static_cast<double>(t.tv_sec - t0.tv_sec) > limit) {
            late = true;
            break;
        }
        pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0 || p[i].fd < 0) continue;
            char buf[4096];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(i == 0 ? out : err);
                (i == 0 ? out : err) = -1;
                --open;
            }
        }
    }
    if (late) kill(pid, SIGKILL);
    for (int fd : {out, err})
        if (fd >= 0) close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = late ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return r;
}

// Stops pid with SIGSTOP and returns once every thread of it has stopped
// or ended (false when that takes more than limit seconds). kill returns before
// then: the thread that takes the signal stops the others only once it
// runs, and meanwhile, on a loaded machine, another thread of the process
// may go on serving.
inline bool stop_process(pid_t pid, double limit = 30) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        bool all = true;
        DIR *d = opendir(tasks.c_str());
        if (d == nullptr) return false;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // The state follows the name, which may hold any character but
            // ends with the line's last ')'.
            char line[512] = {};
            if (FILE *f = std::fopen((tasks + "/" + e->d_name + "/stat").c_str(), "r")) {
                if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
                std::fclose(f);
            }
            const char *end = std::strrchr(line, ')');
            if (end != nullptr && end[1] == ' ' && end[2] != '\0' &&
                std::strchr("TtZX", end[2]) == nullptr)
                all = false;
        }
        closedir(d);
        if (all) return true;
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (static_cast<double>(t.tv_sec - t0.tv_sec) > limit) return false;
        usleep(1000);
    }
}

}  // namespace bustest
