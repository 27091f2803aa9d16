// An index of the two request lists, tpr_wait and tpr_active, so that
// finding a request by (handle, id), unlinking one, and binding waiting
// requests to a newly filed test point cost a lookup instead of a walk
// over every request. Each list keeps the truth (singly linked, newest
// first); the index remembers each request's predecessor, its place in the
// list's order (a stamp: higher is nearer the head) and its id, and per
// handle how many requests wait, how many of them for test points the
// handle has not registered, and which id lengths they have. Answers are
// the walk's: candidates come from the index and each is checked with the
// walk's own match rule, the one nearest the head winning; when the index
// cannot answer, the functions walk the list themselves.
//
// Every change the library makes to the lists goes through the functions
// below. A head other than the one last seen means someone else changed a
// list, and that list's index is rebuilt from it before its next answer; a
// request freed while the index still holds it (taken off its list by
// someone else) drops the index the same way. When memory for the index
// runs out it is dropped and the callers walk until a rebuild succeeds.
// Runs under tpr_lock. Any other list head is not indexed: callers walk it.
#pragma once

#include <ruved/tp_types.h>

#include "registry/registry.h"

#include <cstdint>

namespace ruved::detail {

// Puts p at the head of *head.
void requests_push(tp_actparms **head, tp_actparms *p) REQUIRES(registry_mutex);

// Unlinks the request that *link points at (link is head itself or the
// ap_next of the request before it) and returns it.
tp_actparms *requests_unlink_at(tp_actparms **head, tp_actparms **link) REQUIRES(registry_mutex);

// Unlinks p itself; false when it is not on the list at *head.
bool requests_unlink(tp_actparms **head, tp_actparms *p) REQUIRES(registry_mutex);

// The request nearest the head of *head of handle that id matches in mode
// (TP_LIST_EXACT: ap_id is id, or id is ap_id and one more field;
// TP_LIST_PREFIX: id is ap_id or abbreviates it), left on the list; null
// when there is none.
tp_actparms *requests_find(tp_actparms **head, uint32_t handle, const char *id, int32_t mode)
    REQUIRES(registry_mutex);

// Binds every waiting request of handle whose id is lb's id, abbreviates it
// or is its first field to lb (ap_tpdir, and ap_id becomes lb's id),
// nearest the head first.
void requests_bind_waiting(uint32_t handle, tp_listblk *lb) REQUIRES(registry_mutex);

// How many requests of handle wait for a test point it has not registered
// (ap_tpdir null).
int32_t requests_unbound_waiting(uint32_t handle) REQUIRES(registry_mutex);

// p is being released: if the index still holds it, the lists changed
// behind the index, which is then rebuilt before its next answer.
void requests_forget(const tp_actparms *p) REQUIRES(registry_mutex);

}  // namespace ruved::detail
