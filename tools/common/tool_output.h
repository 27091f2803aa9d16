// The library prints its debug messages on standard output (its documented
// convention), from any thread. A tool whose standard output is for a
// person or a script keeps them off it: its own output goes to a copy of
// descriptor 1, and descriptor 1 itself is pointed at standard error (the
// operator asked to see them: -v) or at /dev/null.
#pragma once

#include <cstdio>

namespace tools {

class ToolOutput {
public:
    ToolOutput() = default;
    ToolOutput(const ToolOutput &) = delete;
    ToolOutput &operator=(const ToolOutput &) = delete;
    ~ToolOutput();

    // Where the tool writes its own output: standard output until separate.
    FILE *stream() const { return stream_ != nullptr ? stream_ : stdout; }
    // Moves descriptor 1 away from the tool's output as said above. False
    // (everything left as it was) when no descriptor is left for the copy.
    bool separate(bool prints_to_stderr);

private:
    FILE *stream_ = nullptr;
};

}  // namespace tools
