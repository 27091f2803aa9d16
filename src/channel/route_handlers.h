// The handlers behind the dispatcher's rows whose work belongs to a
// subsystem above the channel; each subsystem installs what it serves:
// - the interpreter behind the test point command (ty 1), installed by the
//   command interpreter when the library is loaded;
// - memory-allocation tracing behind the resource-monitor command (ty 4),
//   installed by the client API when the library is loaded;
// - the on-demand data and real-time trace kinds, installed by that
//   subsystem when a process registers as a producer, requester or trace
//   client.
// A row whose handler is missing answers as the routing table says for a
// handler that does nothing (a test point command then gets no text).
//
// Thread safety: each hook is a pointer written with release ordering and
// read with acquire ordering by the serving thread; a hook, once installed,
// stays valid for the life of the process (it names a function or constant
// table of the library, never registrant memory).
#pragma once

#include <ruved/tp_cmd.h>
#include <tvo/isc.h>

#include <cstdint>

namespace ruved::detail {

// Runs one command block into sbuf, of room bytes (room > 0), and returns
// the length of the reply text (negative on failure): tp_command's shape.
using CommandRunner = int32_t (*)(char *sbuf, uint32_t room, tp_cmdblk *cmd);

void set_command_runner(CommandRunner run);
// The runner, or nullptr when none is installed.
CommandRunner command_runner();

// Starts (with the process name the request carried) or stops
// memory-allocation tracing of this process.
struct MtraceSwitch {
    void (*start)(const char *name);
    void (*stop)();
};

// Installs the switch (a static table, never freed).
void set_mtrace_switch(const MtraceSwitch *sw);
// The switch, or nullptr when none is installed.
const MtraceSwitch *mtrace_switch();

// An on-demand data or trace handler takes the received header and returns
// true when the reply is to carry the received payload, false when the
// message was refused for its size or its header (the reply then has no
// data). Every reply of these kinds has size 0.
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
