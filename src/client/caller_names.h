// The fname of an allocation record: the name dladdr finds for the caller
// (or "unknown"), as the record carries it (44 bytes, NUL-padded, not
// terminated when 44 long). dladdr scans the caller's symbol table, which
// for a large library such as libstdc++ takes microseconds, so each
// caller's fname is kept in a table of its own by caller address: a caller
// pays dladdr on its first traced call only.
//
// The table is fixed (4096 slots of one cache line in .bss, touched only
// once tracing runs) and lock-free: a slot is claimed with a
// compare-and-swap, filled, then published with a release store of the
// address; readers copy a slot only after an acquire load of that address.
// Callers that find no free slot near their own are looked up every time.
// Known limit: a name stays with its address, so a library unloaded while
// tracing runs and another loaded at the same addresses would be named as
// the first.
#pragma once

#include <ruved/tp_client.h>

#include <cstdint>

namespace ruved::detail {

// Copies caller's fname into out.
void caller_fname(const void *caller, uint8_t (&out)[RAS_MTRACE_FNAME_LEN]) noexcept;

}  // namespace ruved::detail
