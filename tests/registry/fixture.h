// Fixture of the registry tests: the shared registry fixture, and a table
// shaped like the library's built-in actions for the tests that look
// actions up by name.
#pragma once

#include "registry_test_base.h"

namespace regtest {

using namespace ruvedtest;

inline tp_actblk builtin_like[] = {
    {"TP:sleepms", noop_action}, {"TP:verify", noop_action}, {"TP:assert", noop_action},
    {"TP:tptrace", noop_action}, {"TP:raslog", noop_action}, {nullptr, nullptr},
};

}  // namespace regtest
