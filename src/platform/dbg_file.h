// The debug-level file: one decimal integer that becomes tp_dbglevel. Read
// by registration and by the RAS channel; the path comes from the platform
// bindings so that a host can move it.
#pragma once

namespace ruved::detail {

// Reads the debug-level file into tp_dbglevel. Only a regular file is read,
// without blocking and for at most a few dozen bytes; the level is its
// leading number (blanks before it allowed, as "%d" reads). A missing,
// unreadable or special file, or one that does not start with a number in
// the 32-bit range, leaves the level unchanged (the last two traced at
// level 7).
void read_dbg_file();

}  // namespace ruved::detail
