/* The public header as a C11 program sees it: compiled with -std=c11
 * -pedantic-errors, it must build, and the offsets C computes must be the
 * ones C++ computes (checked by layout_test.cpp). */
#include <ruved.h>

#include <stddef.h>

#include "layout_c11.h"

const size_t layout_c11_tgtrec[] = {
    sizeof(tp_tgtrec),
    offsetof(tp_tgtrec, class_),
    offsetof(tp_tgtrec, unit),
    offsetof(tp_tgtrec, num),
    offsetof(tp_tgtrec, instance),
    offsetof(tp_tgtrec, tgr_handle),
    offsetof(tp_tgtrec, tgr_rsvd),
    offsetof(tp_tgtrec, tgr_id),
};

const size_t layout_c11_cmdblk[] = {
    sizeof(tp_cmdblk),
    offsetof(tp_cmdblk, tpc_cmd),
    offsetof(tp_cmdblk, tpc_scmd),
    offsetof(tp_cmdblk, tpc_hndl),
    offsetof(tp_cmdblk, tpc_rsvd0),
    offsetof(tp_cmdblk, tpc_tid),
    offsetof(tp_cmdblk, tpc_tpid),
    offsetof(tp_cmdblk, tpc_actid),
    offsetof(tp_cmdblk, tpc_delay),
    offsetof(tp_cmdblk, tpc_count),
    offsetof(tp_cmdblk, tpc_repeat),
    offsetof(tp_cmdblk, tpc_flags),
    offsetof(tp_cmdblk, tpc_argc),
    offsetof(tp_cmdblk, tpc_rsvd1),
    offsetof(tp_cmdblk, tpc_argvbuf),
};

/* The directory's one pointer is reachable by its documented name. */
int layout_c11_dir_union(void) {
    tp_tpdir d = {0};
    d.tpd_tplist = 0;
    return d.tpd_tplist == 0;
}
