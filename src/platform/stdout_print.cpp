// Standard output without waiting. The thread serving the bus prints, and so
// do threads that hold tpr_lock; one write that waited for a reader who does
// not drain the pipe would stop the daemon's channel (and, through the lock,
// every armed test point). So a message goes out whole at once or not at
// all: pipes, FIFOs and character devices (terminals) are written through a
// descriptor opened with O_NONBLOCK for that one write, through
// /proc/self/fd, so that the flags of the process's own descriptor (which a
// shell may share) stay as they are and nothing is kept open afterwards;
// sockets with MSG_DONTWAIT; regular files, which never wait for a reader,
// through the descriptor itself. Where the descriptor cannot be opened again
// (no /proc, an exclusive terminal), a write is made only when poll says the
// descriptor can take it, which another writer of the process may still
// race. Messages bypass stdio, so they may come out ahead of text the
// process printed through stdio and has not flushed.
#include "platform/stdout_print.h"
#include "platform/thread_safety.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace ruved::detail {
namespace {

constexpr size_t kMaxPiece = 4096;  // PIPE_BUF: one pipe write, never split

Mutex out_mu;
uint32_t lost GUARDED_BY(out_mu) = 0;  // messages not printed since the last one that was

// Writes len bytes to fd if it can take them now; whether any went out.
bool write_now(int fd, const char *text, size_t len) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISSOCK(st.st_mode)) return ::send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            const ssize_t n = ::write(own, text, len);
            ::close(own);
            return n > 0;
        }
        if (errno == ENXIO) return false;  // a FIFO that nobody reads
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
    }
    return ::write(fd, text, len) > 0;
}

}  // namespace

void stdout_print(const char *text, size_t len) {
    MutexLock lock(out_mu);
    if (lost != 0) {
        char note[96];
        const int n = std::snprintf(
            note, sizeof note, "ruved: %u messages not printed: standard output could not take them\n", lost);
        if (!write_now(STDOUT_FILENO, note, static_cast<size_t>(n))) {
            ++lost;
            return;
        }
        lost = 0;
    }
    if (!write_now(STDOUT_FILENO, text, std::min(len, kMaxPiece))) ++lost;
}

void stdout_printf(const char *fmt, ...) {
    char text[kMaxPiece];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0) stdout_print(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

}  // namespace ruved::detail
