// Reading a whole small file that a setting names: opened without blocking
// (a FIFO with no writer cannot hold the caller), taken only when it is a
// regular file, and read up to a bound.
#pragma once

#include <cstddef>
#include <string>

namespace ruved::detail {

// The content of the regular file at path when it holds at most max bytes.
// False otherwise, with *why saying so in a few words ("cannot open: ...",
// "not a regular file", "larger than N bytes", "cannot read: ...").
bool read_small_file(const char *path, size_t max, std::string *text, std::string *why);

}  // namespace ruved::detail
