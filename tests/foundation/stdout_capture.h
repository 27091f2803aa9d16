// Captures what the process writes to standard output (or another
// descriptor) between construction and take(), through a pipe, so that
// tests can read the printed half of the debug-print convention.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

class FdCapture {
public:
    explicit FdCapture(int fd = STDOUT_FILENO) : fd_(fd) {
        std::fflush(nullptr);
        saved_ = dup(fd_);
        if (pipe(p_) == 0) {
            fcntl(p_[0], F_SETFL, O_NONBLOCK);
            dup2(p_[1], fd_);
        }
    }
    ~FdCapture() { restore(); }

    // Everything written since construction (the pipe holds 64 KiB, more
    // than any test here prints).
    std::string take() {
        std::fflush(nullptr);
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(p_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(p_[0]);
        p_[0] = -1;
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        close(p_[1]);
        saved_ = -1;
    }
    int fd_;
    int saved_ = -1;
    int p_[2] = {-1, -1};
};
