// The hooks the dispatcher consults for the rows that higher subsystems
// serve: one pointer each, published with release/acquire ordering.
#include "channel/route_handlers.h"

#include "platform/atomics.h"

namespace ruved::detail {
namespace {

CommandRunner command_run = nullptr;
const MtraceSwitch *mtrace_sw = nullptr;
OdHandler od_handlers[3] = {};

OdHandler &slot(OdRoute route) { return od_handlers[static_cast<int>(route)]; }

}  // namespace

void set_command_runner(CommandRunner run) { store_release(command_run, run); }

CommandRunner command_runner() { return load_acquire(command_run); }

void set_mtrace_switch(const MtraceSwitch *sw) { store_release(mtrace_sw, sw); }

const MtraceSwitch *mtrace_switch() { return load_acquire(mtrace_sw); }

void od_set_handler(OdRoute route, OdHandler handler) { store_release(slot(route), handler); }

OdHandler od_handler(OdRoute route) { return load_acquire(slot(route)); }

}  // namespace ruved::detail
