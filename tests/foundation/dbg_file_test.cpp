// The debug-level file as an outsider can leave it: every content and kind
// of file either gives its level or leaves tp_dbglevel as it was (with a
// level-7 message, except a missing file), and none of them holds the
// reader (a FIFO with no writer would block a plain open).
#include "platform/dbg_file.h"
#include "platform/debug.h"
#include "stdout_capture.h"

#include <ruved.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test leaves a file or special node in a fresh temporary directory and passes its path to
// read_from, which puts it in RUVED_TP_DBG_FILE, sets the level to kBefore, runs read_dbg_file and
// hands back the resulting level with the captured output. A level still equal to kBefore
// therefore means the input was not taken. The variable and the level belong to the whole process,
// so TearDown sets both again after each test.
constexpr int32_t kBefore = 6;

class DbgFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/dbgfile.XXXXXX";
        // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer,
        // and dir_ can be copied only afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        saved_path_ = std::getenv("RUVED_TP_DBG_FILE") ? std::getenv("RUVED_TP_DBG_FILE") : "";
    }
    void TearDown() override {
        setenv("RUVED_TP_DBG_FILE", saved_path_.c_str(), 1);
        ruved::detail::set_dbg_level(kBefore);
        // Names a test did not create simply fail to unlink, so one list serves both tests; rmdir
        // needs an empty directory, hence the last place for dir_.
        for (const char *name : {"file", "fifo"}) unlink((dir_ + "/" + name).c_str());
        rmdir((dir_ + "/dir").c_str());
        rmdir(dir_.c_str());
    }
    // Points the library at path, reads it from level kBefore and returns
    // the level and what was printed.
    std::pair<int32_t, std::string> read_from(const std::string &path) {
        setenv("RUVED_TP_DBG_FILE", path.c_str(), 1);
        ruved::detail::set_dbg_level(kBefore);
        // Capturing starts after the level is set, so the returned text holds output of the read
        // alone.
        FdCapture out;
        ruved::detail::read_dbg_file();
        return {tp_dbglevel, out.take()};
    }
    std::string file_with(const std::string &content) {
        const std::string path = dir_ + "/file";
        // Mode "wb" truncates, so successive cases can reuse one path, and writing by size keeps
        // the NUL byte that starts the "binary" case.
        std::FILE *fp = std::fopen(path.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        std::fwrite(content.data(), 1, content.size(), fp);
        std::fclose(fp);
        return path;
    }
    std::string dir_, saved_path_;
};

TEST_F(DbgFile, ContentsGiveTheirLevelOrLeaveItAlone) {
    struct Case {
        const char *name;
        std::string content;
        int32_t level;  // kBefore: unchanged
    } cases[] = {
        {"plain", "3", 3},
        {"blanks and newline", " \t\n7\n", 7},
        {"plus sign", "+4", 4},
        {"trailing text", "12abc", 12},
        {"zero", "0", 0},
        {"negative", "-1", -1},
        {"largest", "2147483647", 2147483647},
        {"smallest", "-2147483648", -2147483647 - 1},
        {"one past the largest", "2147483648", kBefore},
        {"one past the smallest", "-2147483649", kBefore},
        {"twenty digits", "99999999999999999999", kBefore},
        {"leading zeros", std::string(20, '0') + "5", 5},
        {"digits past the read", std::string(1 << 16, '1'), kBefore},
        {"level then bulk", "2\n" + std::string(1 << 16, 'x'), 2},
        {"empty", "", kBefore},
        {"word", "debug", kBefore},
        {"sign alone", "-", kBefore},
        {"binary", std::string("\0\xff\x01\x80", 4), kBefore},
        {"blank past the read", std::string(40, ' ') + "3", kBefore},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [level, printed] = read_from(file_with(c.content));
        EXPECT_EQ(level, c.level);
        if (c.level == kBefore) {
            // The 6 in this text is kBefore written out, so the two must change together. For the
            // same reason no case may expect 6 as a level read from the file, since it would be
            // taken for a refusal.
            EXPECT_NE(printed.find("tp_dbglevel stays 6"), std::string::npos) << printed;
        }
    }
}

TEST_F(DbgFile, SpecialFilesAreRefusedWithoutBlocking) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
    struct Case {
        const char *name;
        std::string path;
        const char *printed;  // nullptr: nothing
    } cases[] = {
        {"FIFO with no writer", dir_ + "/fifo", "not a regular file"},
        {"directory", dir_ + "/dir", "not a regular file"},
        {"device", "/dev/zero", "not a regular file"},
        {"missing", dir_ + "/none", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [level, printed] = read_from(c.path);
        EXPECT_EQ(level, kBefore);
        if (c.printed != nullptr) {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        } else {
            // A missing file must be entirely silent, so the whole output is compared here, while
            // the refusals above only need to contain their phrase.
            EXPECT_EQ(printed, "");
        }
    }
}

}  // namespace
