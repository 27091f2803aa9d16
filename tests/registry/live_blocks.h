// The registry blocks alive, counted by the shared fixture's walk; a broken
// link between an index block and its request fails the calling test.
#pragma once

#include "fixture.h"

namespace regtest {

inline Live live_blocks() {
    Live live = count_live();
    EXPECT_EQ(live.problem, "");
    return live;
}

}  // namespace regtest
