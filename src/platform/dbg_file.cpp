// Reading the debug-level file into tp_dbglevel. The file comes from outside
// the process, so it is read with bounds: opened without blocking (a FIFO
// with no writer cannot hold the caller), taken only when it is a regular
// file, read for at most kReadMax bytes, and its number range-checked.
#include "platform/dbg_file.h"
#include "platform/debug.h"
#include "platform/os.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ruved::detail {
namespace {

// Enough for blanks, a sign and every digit of a 32-bit level.
constexpr size_t kReadMax = 32;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Up to kReadMax bytes of the file at path, or -1 when it cannot be opened,
// is not a regular file or cannot be read (traced, except a missing file).
ssize_t read_head(const char *path, char (&buf)[kReadMax]) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) TP_DBG(7, "dbg file: cannot open (%d)\n", errno);
        return -1;
    }
    struct stat st {};
    ssize_t n = -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        TP_DBG(7, "dbg file: not a regular file\n");
    } else {
        do n = ::read(fd, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
        if (n < 0) TP_DBG(7, "dbg file: cannot read (%d)\n", errno);
    }
    ::close(fd);
    return n;
}

// The leading number of text[0..len) as "%d" reads it: true with *level set
// when it lies in the 32-bit range and ends within text, or runs to its end
// while the text is the whole file (cut false).
bool parse_level(const char *text, size_t len, bool cut, int32_t *level) {
    size_t i = 0;
    while (i < len && is_blank(text[i])) ++i;
    const bool negative = i < len && text[i] == '-';
    if (i < len && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits = i;
    // Magnitudes up to 2^31 are kept in 64 bits; one more digit ends it.
    int64_t value = 0;
    const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) return false;
    }
    if (i == digits) return false;
    if (i == len && cut) return false;  // it may go on past what was read
    *level = static_cast<int32_t>(negative ? -value : value);
    return true;
}

}  // namespace

void read_dbg_file() {
    char buf[kReadMax];
    const ssize_t n = read_head(platform::dbg_file_path(), buf);
    if (n < 0) return;
    int32_t level = 0;
    if (parse_level(buf, static_cast<size_t>(n), n == kReadMax, &level))
        set_dbg_level(level);
    else
        TP_DBG(7, "dbg file: no level in range, tp_dbglevel stays %d\n", dbg_level());
}

}  // namespace ruved::detail
