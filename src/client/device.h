// The one device request the fabric-state actions need beyond the exported
// device calls: arming the debug point of a fabric-state client.
#pragma once

#include <cstdint>

namespace ruved::detail {

// Sends TP_SET_FSSTP with selector 1: said's debug point takes value. The
// device's refusal is traced at level 7; there is no result.
void dev_arm_fsstp(uint32_t said, int32_t value);

}  // namespace ruved::detail
