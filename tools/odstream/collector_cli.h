// What the two collectors (oddump, trcd) share around the stream assembler:
// the bus socket option, the bounds per producer as options, and how each
// says that it could not get onto the bus.
#pragma once

#include "command_line.h"
#include "odstream.h"

#include <string>

namespace odstream {

// --socket PATH, as both collectors declare it.
extern const tools::OptionRow kSocketOption;

// Gives a --socket on the command line to the library's bus client
// (ISC_SOCKET); an empty path is a usage error.
void use_socket_option(const tools::CommandLine &cl);

// Reads o into *limits when it is --max-bytes (MiB), --max-dids or
// --max-open; false for any other option.
bool limit_option(const tools::CommandLine &cl, const tools::GivenOption &o, Limits *limits);

// The bus socket the collector talks to, for its messages.
std::string bus_socket();

// Fails (exit 1): the collector could not register on the bus.
[[noreturn]] void fail_unregistered(const tools::CommandLine &cl);

}  // namespace odstream
