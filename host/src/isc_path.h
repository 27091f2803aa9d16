// Where the host message bus lives and how its sockets are set up, shared by
// the broker and the client half.
#pragma once

#include <string>

namespace tvo::isc {

// ISC_SOCKET when set, else $XDG_RUNTIME_DIR/isc/isc.sock when that is an
// absolute path, else /tmp/isc-<uid>/isc.sock.
std::string socket_path();

// Socket buffers large enough for a few frames of the largest size.
void set_buffers(int fd);

}  // namespace tvo::isc
