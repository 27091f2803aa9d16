// Directory records in general: making a zero-filled record for a handle and
// releasing one. Filing a record on a list and releasing its entries belong
// to the code that knows the directory's type (targets, automatic test point
// directories, registration of action tables).
#include "registry/registry.h"
#include "platform/debug.h"

#include <cstring>

using namespace ruved::detail;

extern "C" {

RUVED_API tp_tpdir *tp_new_direntry(uint32_t handle) {
    auto *tpdir = static_cast<tp_tpdir *>(tp_malloc(sizeof(tp_tpdir), TP_MKIND_DIR));
    TP_ASSERT_OR_RETURN(tpdir, nullptr);
    std::memset(tpdir, 0, sizeof *tpdir);
    tpdir->tpd_handle = handle;
    return tpdir;
}

RUVED_API void tp_free_direntry(tp_tpdir *tpdir) {
    if (!TP_ASSERT(tpdir)) return;
    tp_mfree(tpdir, sizeof(tp_tpdir), TP_MKIND_DIR);
}

}  // extern "C"
