// The bus socket's path and buffer sizes.
#include "isc_path.h"
#include "isc_frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tvo::isc {

std::string socket_path() {
    const char *env = std::getenv("ISC_SOCKET");
    if (env != nullptr && *env != '\0') return env;
    // A runtime directory is the user's own from login on; /tmp is shared,
    // so there a directory of another user may already be in the way (the
    // broker and its clients then refuse it).
    const char *run = std::getenv("XDG_RUNTIME_DIR");
    if (run != nullptr && run[0] == '/') return std::string(run) + "/isc/isc.sock";
    return "/tmp/isc-" + std::to_string(::getuid()) + "/isc.sock";
}

void set_buffers(int fd) {
    // The kernel caps these at its maximum; the default already holds one
    // largest frame, so a refusal only costs throughput.
    const int size = static_cast<int>(4 * kMaxFrame);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace tvo::isc
