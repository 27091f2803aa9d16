// Standard output that never waits. The thread serving the bus prints, and
// so do threads that hold tpr_lock; one write that waited for a reader who
// does not drain the pipe would stop the daemon's channel (and, through the
// lock, every armed test point). The library therefore prints through a
// stdio stream of its own, buffered as stdio buffers standard output (by
// line on a terminal, in chunks of 4 KiB elsewhere; fflush and exit flush it
// too), whose chunks go to descriptor 1 whole at once or not at all: with
// RWF_NOWAIT where the kernel takes it for that file, else through a
// descriptor opened with O_NONBLOCK for that one write (through
// /proc/self/fd, so that the flags of the process's own descriptor, which a
// shell may share, stay as they are, and nothing stays open afterwards);
// sockets with MSG_DONTWAIT; regular files, which never wait for a reader,
// plainly. Where none of these applies (no /proc, an exclusive terminal) a
// chunk goes only when poll says the descriptor can take it, which another
// writer of the process may still race. The library's text and the
// process's own stdio output are buffered apart, so their order on the
// terminal may differ from the order of the calls.
#include "platform/stdout_print.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace ruved::detail {
namespace {

// A chunk of at most PIPE_BUF bytes, which a pipe takes whole or not at all.
constexpr size_t kChunk = 4096;

// How much of len bytes fd takes at once (0 when it takes nothing).
size_t write_now(int fd, const char *text, size_t len) {
    iovec iov{const_cast<char *>(text), len};
    ssize_t n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
    const int refused = errno;
    if (n >= 0 || refused == EBADF) return n > 0 ? static_cast<size_t>(n) : 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) {
        // RWF_NOWAIT also refuses a write that would wait for the disk.
        n = ::write(fd, text, len);
    } else if (S_ISSOCK(st.st_mode)) {
        n = ::send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (refused == EAGAIN) {
        n = 0;  // a pipe or terminal that is full now
    } else {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            n = ::write(own, text, len);
            ::close(own);
        } else if (errno == ENXIO) {
            n = 0;  // a FIFO that nobody reads
        } else {
            pollfd p{fd, POLLOUT, 0};
            n = ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 ? ::write(fd, text, len) : 0;
        }
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// What the stream lost since its last chunk went out, and whether the text
// that did go out ended a line. Only write_chunk touches them, and stdio
// calls it with the stream locked.
size_t lost_bytes = 0;
bool line_ended = true;
char stream_buffer[kChunk];

// The stream's write function: never an error (stdio would then stop
// writing the stream), whatever standard output took.
ssize_t write_chunk(void *, const char *buf, size_t size) {
    if (lost_bytes != 0) {
        char note[128];
        const int n = std::snprintf(note, sizeof note,
                                    "%sruved: %zu bytes not printed: standard output could not "
                                    "take them\n",
                                    line_ended ? "" : "\n", lost_bytes);
        if (write_now(STDOUT_FILENO, note, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
            lost_bytes += size;
            return static_cast<ssize_t>(size);
        }
        lost_bytes = 0;
        line_ended = true;
    }
    const size_t done = size != 0 ? write_now(STDOUT_FILENO, buf, size) : 0;
    if (done != 0) line_ended = buf[done - 1] == '\n';
    lost_bytes += size - done;
    return static_cast<ssize_t>(size);
}

// Made at the first print and kept for the life of the process (stdio
// flushes it at exit; the library is linked not to be unloaded). Null when
// there was no memory for it: nothing is printed then.
FILE *stream() {
    static FILE *const s = [] {
        const cookie_io_functions_t io{nullptr, write_chunk, nullptr, nullptr};
        FILE *f = ::fopencookie(nullptr, "w", io);
        if (f != nullptr)
            std::setvbuf(f, stream_buffer, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF,
                         sizeof stream_buffer);
        return f;
    }();
    return s;
}

}  // namespace

void stdout_vprint(const char *func, int line, const char *fmt, va_list ap) {
    FILE *s = stream();
    if (s == nullptr) return;
    flockfile(s);
    if (func != nullptr) std::fprintf(s, "ufun:%s ln:%d ", func, line);
    std::vfprintf(s, fmt, ap);
    funlockfile(s);
}

void stdout_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    stdout_vprint(nullptr, 0, fmt, ap);
    va_end(ap);
}

}  // namespace ruved::detail
