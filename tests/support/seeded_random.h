// The generator of a randomised test: seeded from RUVED_TEST_SEED when it
// is set (to replay a run), else freshly; the seed is printed, and named in
// every failure reported while the generator lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace testsupport {

class SeededRandom {
public:
    SeededRandom() : seed_(seed_from_env()), rng_(seed_), trace_(__FILE__, __LINE__, message()) {
        std::printf("%s\n", message().c_str());
    }
    std::mt19937 &rng() { return rng_; }
    uint32_t seed() const { return seed_; }

private:
    static uint32_t seed_from_env() {
        const char *s = std::getenv("RUVED_TEST_SEED");
        return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0))
                            : std::random_device{}();
    }
    std::string message() const {
        return "seed " + std::to_string(seed_) + " (RUVED_TEST_SEED replays it)";
    }

    uint32_t seed_;
    std::mt19937 rng_;
    testing::ScopedTrace trace_;
};

}  // namespace testsupport
