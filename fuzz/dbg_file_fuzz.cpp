// Fuzzes the debug-level file: an input is the file's whole content, written
// to a file of this process's own (RUVED_TP_DBG_FILE) and read the way
// registration reads it, once from level 0 (every message formatted) and
// once from another level. The level afterwards must be what strtoll in
// base 10 makes of the first bytes the reader takes (blanks, a sign and
// digits) when that lies in the 32-bit range and does not run on to the end
// of those bytes in a file that may hold more; otherwise the level before.
#include "fuzz_fixture.h"

#include "platform/dbg_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

namespace {

constexpr size_t kReadMax = 32;  // what the reader takes of the file

std::string path;

[[noreturn]] void fail(const char *what) { fuzzfix::fail("dbg_file", what); }

std::optional<int32_t> level_in(const uint8_t *data, size_t size) {
    const size_t n = std::min(size, kReadMax);
    // An embedded NUL ends the number for strtoll as any other non-digit
    // ends it for the reader.
    const std::string head(reinterpret_cast<const char *>(data), n);
    const char *s = head.c_str();
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    if (end == s + n && size >= kReadMax) return std::nullopt;  // it may go on
    return static_cast<int32_t>(v);
}

void write_file(const uint8_t *data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write the debug-level file");
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::write(fd, data + at, size - at);
        if (n <= 0) fail("cannot write the debug-level file");
        at += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("dbg_file");
    const char *tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/fuzz_dbg_file." +
           std::to_string(getpid());
    setenv("RUVED_TP_DBG_FILE", path.c_str(), 1);
    std::atexit([] { ::unlink(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzfix::fresh_process();
    write_file(data, size);
    const std::optional<int32_t> level = level_in(data, size);
    for (const int32_t before : {0, 424242}) {
        ruved::detail::set_dbg_level(before);
        ruved::detail::read_dbg_file();
        if (ruved::detail::dbg_level() != level.value_or(before))
            fail(level ? "the file's level was not taken" : "a level was taken from no level");
    }
    return 0;
}
