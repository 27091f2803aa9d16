// GoogleTest base of the command interpreter tests: the registry fixture's
// base with test points disabled at both ends, the registry's consistency
// checked before the teardown, and a runner that guards the reply buffer.
#pragma once

#include "cmd_fixture.h"
#include "registry_test_base.h"
#include "platform/debug.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace cmdtest {

class CommandTest : public RegistryTest {
protected:
    // Handles as the golden replies print them.
    static constexpr uint32_t kH1 = TP_HNDL_NONFSS | 1;
    static constexpr uint32_t kH2 = TP_HNDL_NONFSS | 2;

    void SetUp() override {
        RegistryTest::SetUp();
        tp_enabled = 0;
        ruved::detail::set_dbg_level(6);
    }
    void TearDown() override {
        EXPECT_EQ(registry_problem(), "");
        RegistryTest::TearDown();
        tp_enabled = 0;
    }

    // Runs cmd into a buffer of bsize bytes followed by guard bytes, checks
    // that nothing was written past bsize, and returns the text up to its
    // NUL (or all bsize bytes when there is none). The result goes to rc.
    std::string run(tp_cmdblk &cmd, uint32_t bsize = 8192) {
        std::vector<char> buf(bsize + 16, '\x5a');
        rc = tp_command(buf.data(), bsize, &cmd);
        for (size_t i = bsize; i < buf.size(); ++i)
            if (buf[i] != '\x5a') {
                ADD_FAILURE() << "written past the buffer at " << i << " of " << bsize;
                break;
            }
        const auto end = std::find(buf.begin(), buf.begin() + bsize, '\0');
        return std::string(buf.begin(), end);
    }
    std::string run(Cmd &&c, uint32_t bsize = 8192) { return run(c.b, bsize); }
    std::string run(Cmd &c, uint32_t bsize = 8192) { return run(c.b, bsize); }

    // Files a registrant under handle h: its target tid, its test points and
    // its actions.
    static void file_registrant(uint32_t h, const char *tid, const tp_listblk *points,
                                tp_actblk *actions) {
        file_target(h, tid);
        file_points(h, points);
        file_actions(h, actions);
    }

    // Expects the assertion expr among those reported since the last clear.
    void expect_asserted(const char *expr) {
        EXPECT_TRUE(asserted(expr)) << "not reported: " << expr;
    }

    int32_t rc = -1;
};

}  // namespace cmdtest
