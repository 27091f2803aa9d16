// Bounded reading of a file named by a setting (small_file.h).
#include "platform/small_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ruved::detail {
namespace {

// Reads fd to its end into text, at most max bytes; false with *why when
// there is more or a read fails.
bool read_all(int fd, size_t max, std::string *text, std::string *why) {
    // One byte more than allowed tells a file that is too long.
    text->assign(max + 1, '\0');
    size_t used = 0;
    while (used <= max) {
        const ssize_t n = ::read(fd, text->data() + used, max + 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            text->resize(used);
            return true;
        }
        used += static_cast<size_t>(n);
    }
    *why = "larger than " + std::to_string(max) + " bytes";
    return false;
}

}  // namespace

bool read_small_file(const char *path, size_t max, std::string *text, std::string *why) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        *why = "not a regular file";
    else
        ok = read_all(fd, max, text, why);
    ::close(fd);
    return ok;
}

}  // namespace ruved::detail
