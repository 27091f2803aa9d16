// The interpreter's own test point "tp_command_dbg:" is passed through the
// trigger path, which belongs to the client above the interpreter: the
// client installs it here when the library is loaded. Until then (only a
// program that links the interpreter without the client) the point is not
// passed.
//
// Thread safety: the function is published once with release ordering and
// read with acquire ordering; it is a function of the library, valid for the
// life of the process.
#pragma once

#include <cstdint>

namespace ruved::detail {

// testpoint's shape: handle, test point id, allowed actions, action argument.
using PointPass = int32_t (*)(uint32_t handle, const char *tpid, const char *actid, void *actarg);

void set_own_point_pass(PointPass pass);

}  // namespace ruved::detail
