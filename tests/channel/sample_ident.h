// The identity block the channel tests register with: class, unit, number
// and instance, laid out as the library's identity.
#pragma once

#include <ruved/tp_types.h>

#include <cstdint>

namespace bustest {

struct Ident {
    char class_[16] = "sample";
    char unit[16] = "u1";
    int32_t num = 3;
    char instance[16] = "inst";
};
static_assert(sizeof(Ident) == TP_IDENT_SIZE);

}  // namespace bustest
