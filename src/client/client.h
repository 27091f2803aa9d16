// What the client API's files share among themselves: the built-in action
// table, the event-log selector it sets, the numeric-argument rule every
// action applies to its operator argument, the printable form of a text that
// may be null, and the lock contract of the client's C entry points.
#pragma once

#include <ruved/tp_client.h>
#include <ruved/tp_types.h>

#include "registry/registry.h"

#include <cstdint>

namespace ruved::detail {

// "null_action" first, then the five "TP:" actions, ended by a null row.
// Row 0 is what a request fires when nothing else resolves; registration
// files the table from row 1 on, so "null_action" is never found by name.
extern const tp_actblk tp_builtin_actions[];

// The null action (row 0), which the trigger path stores into requests.
inline const tp_actblk *null_action() { return &tp_builtin_actions[0]; }

// Event-log selector of every firing: 0, 1, 2 pick an event, 3 logs none.
// A single word written by TP:raslog and read by testpoint without a lock.
int32_t raslog_level();

// The operator argument of an action as a number: true when argc is above 0
// and argv[0] starts with a decimal digit; *value is then argv[0] read in
// base 10 from its start (so "12abc" is 12), clamped to 32 bits so that a
// 64-bit host reads what the 32-bit controller reads.
bool numeric_arg(int32_t argc, char *const *argv, int32_t *value);

// s, or "<null>" when s is null: how action traces print missing texts.
inline const char *or_null(const char *s) { return s != nullptr ? s : "<null>"; }

}  // namespace ruved::detail

// The lock contract of the client's C entry points, for the C++ callers
// inside the library: each takes tpr_lock itself (testpoint on a first pass
// of a call site and whenever it is armed), so a caller holding it would
// deadlock.
extern "C" {
int32_t testpoint(uint32_t handle, const char *tpid, const char *actid, void *actarg)
    EXCLUDES(ruved::detail::registry_mutex);
int32_t tp_register(tp_regdesc *desc) EXCLUDES(ruved::detail::registry_mutex);
int32_t tp_deregister(tp_regdesc *desc) EXCLUDES(ruved::detail::registry_mutex);
// tp_init tries the lock and refuses to start over while it is held.
int32_t tp_init(void) EXCLUDES(ruved::detail::registry_mutex);
}
