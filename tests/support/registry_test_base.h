// GoogleTest side of the registry fixture: a check that an assertion was
// reported, and the base class that starts every test from an empty
// registry and checks the accounting counters are back at zero at its end.
#pragma once

#include "registry_fixture.h"

#include <gtest/gtest.h>

namespace ruvedtest {

// Whether expr was reported since the last clear.
inline bool asserted(const char *expr) {
    for (const std::string &e : asserts())
        if (e == expr) return true;
    return false;
}

// Every test starts from an empty registry and ends by releasing everything
// it filed, after which the accounting counters must be back at zero.
class RegistryTest : public ::testing::Test {
protected:
    static constexpr uint32_t kH1 = TP_HNDL_NONFSS | 0x101;
    static constexpr uint32_t kH2 = TP_HNDL_NONFSS | 0x102;

    void SetUp() override {
        ASSERT_EQ(tp_root.tpr_nblocks, 0);
        ASSERT_EQ(tp_root.tpr_nbytes, 0);
        clear_asserts();
    }
    void TearDown() override {
        ruved::detail::set_alloc_fail_after(-1);
        release_all();
        EXPECT_EQ(tp_root.tpr_nblocks, 0) << "registry blocks leaked";
        EXPECT_EQ(tp_root.tpr_nbytes, 0) << "registry bytes leaked";
        tp_root.tpr_nblocks = tp_root.tpr_nbytes = 0;  // keep later tests meaningful
    }
};

}  // namespace ruvedtest
