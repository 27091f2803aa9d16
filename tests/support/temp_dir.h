// A folder of a test's own under TMPDIR (under CTest, the build's test-tmp),
// removed with everything in it when the test is done, whatever the code
// under test left there; and reading back what the code wrote there.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

class TempDir {
public:
    explicit TempDir(const std::string &name) {
        const char *tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) path_.clear();
    }
    ~TempDir() {
        if (path_.empty()) return;
        // Depth first, links removed as links.
        nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, FTW *) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Empty when the folder could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The bytes of the file at path; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
