/* The public header as a C11 program sees it: compiled with -std=c11
 * -pedantic-errors it must build (the headers' static assertions hold in C
 * too), and the records it fills through the fields' names must be read as
 * documented by the library (checked by layout_test.cpp). */
#include <ruved.h>

#include <string.h>

#include "layout_c11.h"

void layout_c11_fill_tgtrec(tp_tgtrec *rec) {
    memset(rec, 0, sizeof *rec);
    memcpy(rec->class_, "classclassclass!", 16); /* fills its field, unterminated */
    strcpy(rec->unit, "u7");
    rec->num = -2;
    strcpy(rec->instance, "inst");
    rec->tgr_handle = 0x10000123u;
    rec->tgr_rsvd = 0xA1B2C3D4u;
    strcpy(rec->tgr_id, "classclassclass!u7:inst");
}

void layout_c11_fill_cmdblk(tp_cmdblk *cmd) {
    memset(cmd, 0, sizeof *cmd);
    cmd->tpc_cmd = TP_CMD_ACTIVATE;
    cmd->tpc_scmd = TP_SCMD_REQUESTS;
    cmd->tpc_hndl = TP_HNDL_NONFSS | 7u;
    cmd->tpc_rsvd0 = 0xDEADBEEFu;
    strcpy(cmd->tpc_tid, "swA:0");
    strcpy(cmd->tpc_tpid, "port:up");
    strcpy(cmd->tpc_actid, "TP:verify");
    cmd->tpc_delay = 2;
    cmd->tpc_count = 3;
    cmd->tpc_repeat = -1;
    cmd->tpc_flags = 0x10u;
    cmd->tpc_argc = 2;
    cmd->tpc_rsvd1 = 0xFEEDFACEu;
    strcpy(cmd->tpc_argvbuf, "5 x");
}

/* The directory's one pointer is reachable by its documented name. */
int layout_c11_dir_union(void) {
    tp_tpdir d = {0};
    d.tpd_tplist = 0;
    return d.tpd_tplist == 0;
}
