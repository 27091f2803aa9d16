// Keeping the library's debug prints off a tool's output: see tool_output.h.
#include "tool_output.h"

#include <fcntl.h>
#include <unistd.h>

namespace tools {

ToolOutput::~ToolOutput() {
    if (stream_ != nullptr) std::fclose(stream_);
}

bool ToolOutput::separate(bool prints_to_stderr) {
    // Text still buffered in stdout must leave before descriptor 1 moves, or it would end up in
    // the sink.
    std::fflush(stdout);
    const int own = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return false;
    const int sink = prints_to_stderr ? 2 : open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE *f = sink >= 0 ? fdopen(own, "w") : nullptr;
    if (f == nullptr || dup2(sink, 1) < 0) {
        // fclose also closes own, so own is closed by hand only when no stream took it over;
        // descriptor 2 as sink stays open.
        if (f != nullptr)
            std::fclose(f);
        else
            close(own);
        if (sink > 2) close(sink);
        return false;
    }
    if (sink > 2) close(sink);
    stream_ = f;
    return true;
}

}  // namespace tools
