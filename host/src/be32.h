// The stand-ins read and write their big-endian words (device requests, bus
// frames, trace files) with the helpers the tools share.
#pragma once

#include "be_words.h"

namespace tvo {

using tools::get_be32;
using tools::put_be32;

}  // namespace tvo
