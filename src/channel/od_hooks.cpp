// The table of on-demand data and trace handlers the dispatcher consults:
// one pointer per route, published with release/acquire ordering.
#include "channel/od_hooks.h"

#include "platform/atomics.h"

namespace ruved::detail {
namespace {

OdHandler od_handlers[3] = {};

OdHandler &slot(OdRoute route) { return od_handlers[static_cast<int>(route)]; }

}  // namespace

void od_set_handler(OdRoute route, OdHandler handler) { store_release(slot(route), handler); }

OdHandler od_handler(OdRoute route) { return load_acquire(slot(route)); }

}  // namespace ruved::detail
