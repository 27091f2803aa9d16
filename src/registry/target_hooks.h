// What the registry tells the layer that serves its targets: a target
// directory filed or removed. The registry only keeps the directories;
// announcing a target to the test point device and registering it with the
// RAS channel belong to the client, which installs these hooks when the
// library is loaded, so that they are in place before any exported call
// (a tp_target_add that a process makes itself included).
//
// Thread safety: the hook table is published once with release ordering and
// read with acquire ordering; it is a constant table of library functions,
// valid for the life of the process.
#pragma once

#include <ruved/tp_types.h>

#include <cstdint>

namespace ruved::detail {

struct TargetHooks {
    // A target directory was filed for rec (tpr_lock held); reg is the
    // filer's request to register the target with the RAS channel too.
    void (*filed)(tp_tgtrec *rec, int32_t reg);
    // The target directory of rec was removed (tpr_lock held).
    void (*removed)(tp_tgtrec *rec);
};

// Installs the table (a static object, never freed).
void set_target_hooks(const TargetHooks *hooks);

}  // namespace ruved::detail
