// Client type names shown in the channel's traces.
#include "channel/channel.h"

namespace ruved::detail {
namespace {

constexpr const char *kTyNames[] = {"UNKNOWN", "TP", "OD", "LOG", "RM", "TRC"};
static_assert(sizeof kTyNames / sizeof kTyNames[0] == RASC_TY_TRC + 1,
              "a name per client type up to TRC");

}  // namespace

const char *rasc_tyname(uint32_t ty) {
    const uint32_t low = ty & 0xFFu;
    return low < sizeof kTyNames / sizeof kTyNames[0] ? kTyNames[low] : "UNKNOWN";
}

}  // namespace ruved::detail
