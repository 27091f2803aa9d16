// Start-up arming: test points armed from the process's environment the
// moment their target registers, before any call site of it runs and
// whether or not the message bus is up. RUVED_ARM holds entries in the
// grammar of arm_list.h; RUVED_ARM_FILE names a file of them (one a line).
// Each entry is armed through tp_command, as an operator's activate command
// is, so a show lists it like any other request. Every entry that cannot be
// armed gets one line on standard error naming it; the others are armed.
#pragma once

#include "client/arm_list.h"
#include "registry/registry.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace ruved::detail {

// Arms the process's start-up entries that apply to the target tid, which a
// registration has just filed under handle. The settings are read at the
// first call (their errors reported then); each target id is armed once in
// the life of the process, however often it registers again.
void arm_new_target(uint32_t handle, const char *tid) EXCLUDES(registry_mutex);

// Arms those of entries that apply to tid under handle, and reports each
// refused one on err, naming it by source (a name for the messages) and its
// line (by_line) or number. Returns how many were armed.
int arm_entries(const std::vector<ArmEntry> &entries, const char *source, bool by_line,
                uint32_t handle, const char *tid, std::FILE *err) EXCLUDES(registry_mutex);

}  // namespace ruved::detail
