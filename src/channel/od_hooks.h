// The handlers the dispatcher reaches for the on-demand data and real-time
// trace kinds. The on-demand data subsystem installs them when a process
// registers as a producer, requester or trace client; until then those kinds
// are answered as the routing table says for a handler that does nothing.
//
// Thread safety: each hook is a pointer written with release ordering and
// read with acquire ordering by the serving thread; a hook, once installed,
// stays valid for the life of the process (it names a function of the
// library, never registrant memory).
#pragma once

#include <tvo/isc.h>

namespace ruved::detail {

// A handler takes the received header and returns true when the reply is
// to carry the received payload, false when the message was refused for
// its size or its header (the reply then has no data). Every reply of these
// kinds has size 0.
using OdHandler = bool (*)(isc_msg_t *msg);

enum class OdRoute {
    DumpRequest,  // ty 0x102, after the dispatcher found sz to be 160
    Data,         // ty 0x202; the handler checks the size itself
    Trace,        // ty 5, 0x105, 0x205, 0x305, 0x405, 0x505, 0x605
};

// Installs (or with nullptr removes) the handler of one route.
void od_set_handler(OdRoute route, OdHandler handler);
// The handler of one route, or nullptr when none is installed.
OdHandler od_handler(OdRoute route);

}  // namespace ruved::detail
