// The collectors' shared options and bus messages (collector_cli.h).
#include "collector_cli.h"

#include <tvo/isc_host.h>

#include <cstdlib>

namespace odstream {

const tools::OptionRow kSocketOption = {"socket", 0, "PATH",
                                        "the bus socket (default: $ISC_SOCKET; see iscd --help)"};

// When --socket is given more than once, the last one wins, since setenv is told to overwrite.
// Without the option an ISC_SOCKET already in the environment stays as it is.
void use_socket_option(const tools::CommandLine &cl) {
    for (const tools::GivenOption &o : cl.options())
        if (o.is("socket")) {
            if (o.value.empty()) cl.usage_error("--socket needs a path");
            setenv("ISC_SOCKET", o.value.c_str(), 1);
        }
}

bool limit_option(const tools::CommandLine &cl, const tools::GivenOption &o, Limits *limits) {
    // The number is in MiB: 3 becomes 3 << 20 = 3145728 bytes. It is widened before the shift
    // because the largest one allowed, 1 << 20, gives 1 << 40, which 32 bits cannot hold.
    if (o.is("max-bytes"))
        limits->bytes = static_cast<uint64_t>(cl.number(o, 1, 1 << 20)) << 20;
    else if (o.is("max-dids"))
        limits->dids = static_cast<uint32_t>(cl.number(o, 1, 1 << 20));
    else if (o.is("max-open"))
        limits->open = static_cast<uint32_t>(cl.number(o, 1, 4096));
    else
        return false;
    return true;
}

std::string bus_socket() {
    char where[256];
    const char *p = isc_socket_path(where, sizeof where);
    return p != nullptr ? p : "the default socket";
}

void fail_unregistered(const tools::CommandLine &cl) {
    cl.fail(tools::kExitFailed,
            "cannot register on the bus at " + bus_socket() + " (is iscd running?)");
}

}  // namespace odstream
