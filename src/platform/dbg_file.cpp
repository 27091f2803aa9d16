// Reading the debug-level file into tp_dbglevel.
#include "platform/dbg_file.h"
#include "platform/debug.h"
#include "platform/os.h"

#include <cstdio>

namespace ruved::detail {

void read_dbg_file() {
    std::FILE *fp = std::fopen(platform::dbg_file_path(), "r");
    if (fp == nullptr) return;
    int level = 0;
    if (std::fscanf(fp, "%d", &level) == 1) set_dbg_level(level);
    std::fclose(fp);
}

}  // namespace ruved::detail
