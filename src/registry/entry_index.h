// An ordered index of the filed test point entries by (handle, id text),
// so that tp_tpid_find, filing and deregistration cost a lookup instead of
// a walk over every automatic directory. It answers exactly what the walk
// would: candidates come from the index, each is checked with the walk's
// own match rule, and ties go to the entry the walk meets first (newer
// directory first, lower index within one), which the index keeps as a
// rank. It also remembers each handle's directory with room.
//
// The lists stay the truth. Every change the library makes to tpr_tpdirs
// or to an automatic array goes through the functions below; a head of
// tpr_tpdirs other than the one last seen means someone else changed the
// list, and the index is rebuilt from it before its next answer. When memory
// for the index runs out it is dropped, and the searches walk the lists
// until a rebuild succeeds. Runs under tpr_lock (the searches' callers hold
// it, as the registry's header says).
#pragma once

#include <ruved/tp_types.h>

#include "registry/registry.h"

#include <cstdint>
#include <span>

namespace ruved::detail {

// tp_tpid_find's answer from the index: true with *found set, or false
// when the index cannot answer (the caller walks).
bool entries_find(uint32_t handle, const char *tpid, int32_t mode, tp_listblk **found)
    REQUIRES(registry_mutex);

// The directory of handle that a new entry goes into (the first of the
// handle on tpr_tpdirs with room), or null when none has room. False when
// the index cannot answer.
bool entries_dir_with_room(uint32_t handle, tp_tpdir **dir) REQUIRES(registry_mutex);

// A new automatic directory was put at the head of tpr_tpdirs.
void entries_dir_added(tp_tpdir *dir) REQUIRES(registry_mutex);

// Entry lb of dir was filled (tpd_count already counts it).
void entries_filed(tp_tpdir *dir, tp_listblk *lb) REQUIRES(registry_mutex);

// Something the index cannot follow changed (an array was released): it is
// rebuilt before its next answer.
void entries_changed() REQUIRES(registry_mutex);

// One filed entry and its place in the walk's order (higher: met first).
struct EntryRef {
    tp_listblk *lb;
    uint64_t rank;
};

// The filed entries of handle whose id text equals id (in *refs; empty when
// none). False when the index cannot answer (the caller walks).
bool entries_with_id(uint32_t handle, const char *id, std::span<const EntryRef> *refs)
    REQUIRES(registry_mutex);

}  // namespace ruved::detail
