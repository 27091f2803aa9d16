// The command bodies that tp_command dispatches to. Each is called with
// tpr_lock held for its whole run, after the target id has been resolved
// into cmd->tpc_hndl, and returns its reply length under the clamp rule
// (0..bsize). Nothing inside a body takes tpr_lock; tp_command itself takes
// it, so a caller holding it would deadlock.
#pragma once

#include <ruved/tp_cmd.h>

#include "registry/registry.h"

namespace ruved::detail {

int32_t tp_activate_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex);
int32_t tp_enable_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex);
int32_t tp_disable_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex);
int32_t tp_show_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex);
int32_t tp_disarm_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex);
int32_t tp_query_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex);

}  // namespace ruved::detail

extern "C" int32_t tp_command(char *sbuf, uint32_t bsize, tp_cmdblk *cmd)
    EXCLUDES(ruved::detail::registry_mutex);
