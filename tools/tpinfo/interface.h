// The library's exported interface as documented: every name a daemon may
// link against, its family, whether it is a function or data, and whether
// it must be present. tpinfo reports against this table and the export test
// checks the library's dynamic symbols against it.
#pragma once

#include <cstddef>

namespace ruved::iface {

// Holds the symbol names expected from the library as compile-time data, which tpinfo walks by
// index from 0 up to kNameCount. For each row tpinfo looks the name up on the library's handle,
// and the row's role and required flag decide which totals the result feeds, while kind and family
// are just printed. Nothing here changes at run time, so a name is added or dropped by editing its
// row. A new enumerator needs more: tpinfo's kind_text prints any kind other than Function as
// "data", and its role_text returns "?" for a role it has no case for.
enum class Kind { Function, Data };
// Documented: the named interface. Helper: a documented helper that may be
// exported. Interposed: the allocator entry points that allocation tracing
// may define in the library so that they replace the C library's.
enum class Role { Documented, Helper, Interposed };

// The rows below fill this aggregate by position, so reordering the fields means rewriting every
// row. Swapping name and family would still compile, since both are plain strings, and the lookup
// would then search for the family. A row that left out its last value would get required == false
// without an error.
struct Name {
    // Passed unchanged to dlsym, so it must be the exact, case-sensitive symbol name:
    // RASC_FREE_OPP and tp_cmd are spelled as the library exports them. A misspelt name is simply
    // reported as missing. A name listed twice would be counted twice in the totals.
    const char *name;
    // A free-text label that selects nothing. tpinfo pads it to 20 columns in the text listing,
    // which the longest one here, "allocation tracing" with 18 characters, still fits; a label
    // over 20 would push the rest of its line to the right.
    const char *family;
    // Reported as written here and not compared with the loaded symbol: dlsym finds functions and
    // data objects alike, so a wrong kind would go unnoticed by tpinfo.
    Kind kind;
    // Decides whether the row enters tpinfo's "exported of documented" figures, which count
    // Documented rows alone. The other two roles are still looked up and listed, but with "
    // (optional)" after their state in the text output.
    Role role;
    // Independent of role: tpinfo adds a row to its required-missing total when this is set and
    // the name is absent, whatever the role. tp_cmd is the one Documented row with false here, so
    // a library lacking just that name gives 100 of 101 documented names and 0 required missing.
    bool required;  // must be exported by every build
};

// There are 114 rows: 101 Documented, 3 Helper and 10 Interposed, and 100 of them are required.
// Row order is the output order in both the text and the JSON report, and tpinfo keeps its lookup
// results in an array with the same indexes. Families need not be contiguous: the Helper rows
// belong to "registry" but come after the data objects. For the Interposed names a successful
// dlsym is not enough, because the C library defines malloc too; tpinfo counts such a name as
// exported when the address found lies in the ruved library itself. Being inline, the table is one
// object shared by all files that include it.
inline constexpr Name kNames[] = {
    {"tp_malloc", "registry", Kind::Function, Role::Documented, true},
    {"tp_mfree", "registry", Kind::Function, Role::Documented, true},
    {"tp_valid_id", "registry", Kind::Function, Role::Documented, true},
    {"tp_match", "registry", Kind::Function, Role::Documented, true},
    {"tp_tpid_find", "registry", Kind::Function, Role::Documented, true},
    {"tp_action_find", "registry", Kind::Function, Role::Documented, true},
    {"tp_actparms_listget", "registry", Kind::Function, Role::Documented, true},
    {"tp_argvbuf_to_argv", "registry", Kind::Function, Role::Documented, true},
    {"tp_alloc_argv", "registry", Kind::Function, Role::Documented, true},
    {"tp_new_direntry", "registry", Kind::Function, Role::Documented, true},
    {"tp_free_direntry", "registry", Kind::Function, Role::Documented, true},
    {"tp_handle_get", "registry", Kind::Function, Role::Documented, true},
    {"tp_handle_find", "registry", Kind::Function, Role::Documented, true},
    {"tp_target_find", "registry", Kind::Function, Role::Documented, true},
    {"tp_target_add", "registry", Kind::Function, Role::Documented, true},
    {"tp_target_delete", "registry", Kind::Function, Role::Documented, true},
    {"tp_index_lookup", "registry", Kind::Function, Role::Documented, true},
    {"tp_index_new", "registry", Kind::Function, Role::Documented, true},
    {"tp_index_match", "registry", Kind::Function, Role::Documented, true},
    {"tp_index_free", "registry", Kind::Function, Role::Documented, true},
    {"tp_free_iblk", "registry", Kind::Function, Role::Documented, true},
    {"tp_auto_direntry", "registry", Kind::Function, Role::Documented, true},
    {"tp_free_autodir", "registry", Kind::Function, Role::Documented, true},
    {"tp_actparms_free", "registry", Kind::Function, Role::Documented, true},
    {"tp_actparms_freelists", "registry", Kind::Function, Role::Documented, true},
    {"tp_command", "commands", Kind::Function, Role::Documented, true},
    {"tp_cmd_match", "commands", Kind::Function, Role::Documented, true},
    {"tp_scmd_match", "commands", Kind::Function, Role::Documented, true},
    {"tp_cmdname", "commands", Kind::Function, Role::Documented, true},
    {"tp_scmdname", "commands", Kind::Function, Role::Documented, true},
    {"tp_dotrace", "commands", Kind::Function, Role::Documented, true},
    {"tp_listblk_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_tpdir_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_actblk_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_actdir_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_targetdir_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_cmdblk_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_argv_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_actparms_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_index_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_parms_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_parms_active_show", "printers", Kind::Function, Role::Documented, true},
    {"tp_init", "client", Kind::Function, Role::Documented, true},
    {"tp_exit", "client", Kind::Function, Role::Documented, true},
    {"tp_register", "client", Kind::Function, Role::Documented, true},
    {"tp_reg_list", "client", Kind::Function, Role::Documented, true},
    {"tp_reg_act", "client", Kind::Function, Role::Documented, true},
    {"tp_deregister", "client", Kind::Function, Role::Documented, true},
    {"tp_get_tp_handle", "client", Kind::Function, Role::Documented, true},
    {"testpoint", "client", Kind::Function, Role::Documented, true},
    {"tp_set_fsstp", "client", Kind::Function, Role::Documented, true},
    {"tp_failnow", "client", Kind::Function, Role::Documented, true},
    {"tp_target2fssh", "client", Kind::Function, Role::Documented, true},
    {"tp_set_target2fssh", "client", Kind::Function, Role::Documented, true},
    {"tp_del_target2fssh", "client", Kind::Function, Role::Documented, true},
    {"tp_verifyassert", "client", Kind::Function, Role::Documented, true},
    {"fss_act_no_op", "client", Kind::Function, Role::Documented, true},
    {"fss_act_failbefore", "client", Kind::Function, Role::Documented, true},
    {"fss_act_failafter", "client", Kind::Function, Role::Documented, true},
    {"fss_act_failnow", "client", Kind::Function, Role::Documented, true},
    {"fss_act_stopdata", "client", Kind::Function, Role::Documented, true},
    {"fss_act_trace", "client", Kind::Function, Role::Documented, true},
    {"ras_mtrace", "client", Kind::Function, Role::Documented, true},
    {"ras_unmtrace", "client", Kind::Function, Role::Documented, true},
    {"rasc_register", "channel", Kind::Function, Role::Documented, true},
    {"rastp_register", "channel", Kind::Function, Role::Documented, true},
    {"rasrm_register", "channel", Kind::Function, Role::Documented, true},
    {"RASC_FREE_OPP", "channel", Kind::Function, Role::Documented, true},
    {"rasc_req", "channel", Kind::Function, Role::Documented, true},
    {"OD_MALLOC", "channel", Kind::Function, Role::Documented, true},
    {"OD_FREE", "channel", Kind::Function, Role::Documented, true},
    {"tp_cmd", "channel", Kind::Function, Role::Documented, false},
    {"RASOD_ODH2APP", "on-demand data", Kind::Function, Role::Documented, true},
    {"RASOD_DMETA", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_register", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_send_od", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_od_begin", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_od_end", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_meta_begin", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_meta_end", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_send_isc_data", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_request_od", "on-demand data", Kind::Function, Role::Documented, true},
    {"rasod_wait_tid", "on-demand data", Kind::Function, Role::Documented, true},
    {"DO_WAIT", "on-demand data", Kind::Function, Role::Documented, true},
    {"trace_rt_register", "real-time trace", Kind::Function, Role::Documented, true},
    {"trace_rt_req", "real-time trace", Kind::Function, Role::Documented, true},
    {"trace_rt_resp", "real-time trace", Kind::Function, Role::Documented, true},
    {"rastrace_register", "real-time trace", Kind::Function, Role::Documented, true},
    {"tp_root", "data", Kind::Data, Role::Documented, true},
    {"tp_hndl", "data", Kind::Data, Role::Documented, true},
    {"tp_target_hndl", "data", Kind::Data, Role::Documented, true},
    {"tp_enabled", "data", Kind::Data, Role::Documented, true},
    {"tp_auto_desc", "data", Kind::Data, Role::Documented, true},
    {"tp_cmdtable", "data", Kind::Data, Role::Documented, true},
    {"tp_scmdtable", "data", Kind::Data, Role::Documented, true},
    {"fss_actions", "data", Kind::Data, Role::Documented, true},
    {"rasc_iscfd", "data", Kind::Data, Role::Documented, true},
    {"isc_ready", "data", Kind::Data, Role::Documented, true},
    {"tp_dbglevel", "data", Kind::Data, Role::Documented, true},
    {"tp_trace_hndl", "data", Kind::Data, Role::Documented, true},
    {"mpproc_name", "data", Kind::Data, Role::Documented, true},
    {"tp_fieldcnt", "registry", Kind::Function, Role::Helper, false},
    {"tp_fieldlen", "registry", Kind::Function, Role::Helper, false},
    {"tp_actparms_listfree", "registry", Kind::Function, Role::Helper, false},
    {"malloc", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"calloc", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"realloc", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"free", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"reallocarray", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"posix_memalign", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"aligned_alloc", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"memalign", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"valloc", "allocation tracing", Kind::Function, Role::Interposed, false},
    {"pvalloc", "allocation tracing", Kind::Function, Role::Interposed, false},
};
// Derived from the array, so it follows the rows without being edited; at present it is 114. It
// has to stay a constant expression, because tpinfo uses it as the size of a local array. Dividing
// by the size of one element is what turns bytes into rows, and it works only while kNames is a
// true array and not a pointer.
inline constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

}  // namespace ruved::iface
