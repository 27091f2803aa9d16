// The debug-level file: one decimal integer that becomes tp_dbglevel. Read
// by registration and by the RAS channel; the path comes from the platform
// bindings so that a host can move it.
#pragma once

namespace ruved::detail {

// Opens the debug-level file for reading and scans one "%d" into
// tp_dbglevel. A missing or unreadable file, or one that does not start with
// a number (leading blanks allowed), leaves the level unchanged.
void read_dbg_file();

}  // namespace ruved::detail
