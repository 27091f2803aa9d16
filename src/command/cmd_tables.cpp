// The command language's keyword tables and lookups both ways: keyword or
// leading part to code (for the operator's tool, which lives outside the
// library and picks its own word order), code to keyword (for traces), and
// tp_dotrace, which takes a debug level from a command block.
#include <ruved/tp_cmd.h>

#include "platform/debug.h"

#include <cstring>

using namespace ruved::detail;

extern "C" {

RUVED_API extern constexpr tp_cmdtab tp_cmdtable[] = {
    {TP_CMD_NOTUSED, "notused"}, {TP_CMD_ACTIVATE, "activate"}, {TP_CMD_ACTIVATE, "set"},
    {TP_CMD_ENABLE, "enable"},   {TP_CMD_DISABLE, "disable"},   {TP_CMD_SHOW, "show"},
    {TP_CMD_MAX, "max"},         {TP_CMD_MAX, nullptr},
};

RUVED_API extern constexpr tp_cmdtab tp_scmdtable[] = {
    {TP_SCMD_NOTUSED, "notused"}, {TP_SCMD_ALL, "all"},         {TP_SCMD_INDEX, "index"},
    {TP_SCMD_POINTS, "points"},   {TP_SCMD_POINTS, "list"},     {TP_SCMD_REQUESTS, "requests"},
    {TP_SCMD_ACTIONS, "actions"}, {TP_SCMD_TARGETS, "targets"}, {TP_SCMD_MAX, "max"},
    {TP_SCMD_MAX, nullptr},
};

}  // extern "C"

namespace {

template <std::size_t N>
constexpr bool ends_with_no_match(const tp_cmdtab (&table)[N], int32_t nomatch) {
    return table[N - 1].keyword == nullptr && table[N - 1].code == nomatch;
}

// Every code a keyword stands for has a row, and the end row carries the
// no-match code that a failed lookup returns.
template <std::size_t N>
constexpr bool carries(const tp_cmdtab (&table)[N], int32_t first, int32_t last, int32_t skip) {
    for (int32_t code = first; code <= last; ++code) {
        if (code == skip) continue;
        bool found = false;
        for (std::size_t i = 0; i + 1 < N; ++i) found = found || table[i].code == code;
        if (!found) return false;
    }
    return true;
}

static_assert(ends_with_no_match(tp_cmdtable, TP_CMD_MAX));
static_assert(ends_with_no_match(tp_scmdtable, TP_SCMD_MAX));
static_assert(carries(tp_cmdtable, TP_CMD_NOTUSED, TP_CMD_MAX, -1));
static_assert(carries(tp_scmdtable, TP_SCMD_NOTUSED, TP_SCMD_MAX, 6));

constexpr const char *kNone = "<none>";

// The code of the only row whose keyword begins with text; the end row's
// code when no row or more than one row does.
int32_t match_keyword(const tp_cmdtab *table, const char *text, const char *dupfmt) {
    const size_t n = std::strlen(text);
    const tp_cmdtab *hit = nullptr;
    const tp_cmdtab *row = table;
    for (; row->keyword != nullptr; ++row) {
        if (std::strncmp(row->keyword, text, n) != 0) continue;
        if (hit != nullptr) {
            TP_DBG(5, dupfmt, text);
            while (row->keyword != nullptr) ++row;
            return row->code;
        }
        hit = row;
    }
    return hit != nullptr ? hit->code : row->code;
}

// The keyword of the first row carrying code; the first and the no-match
// codes are never looked up.
const char *keyword_of(const tp_cmdtab *table, int32_t code) {
    const tp_cmdtab *row = table;
    while (row->keyword != nullptr) ++row;
    if (code == table[0].code || code == row->code) return kNone;
    for (row = table; row->keyword != nullptr; ++row)
        if (row->code == code) return row->keyword;
    return kNone;
}

}  // namespace

extern "C" {

RUVED_API int32_t tp_cmd_match(const char *cmd) {
    TP_DBG(4, "cmd=%s\n", cmd != nullptr ? cmd : "<null>");
    if (cmd == nullptr || *cmd == '\0') {
        TP_ASSERT_FAILED("cmd && strlen(cmd)");
        return TP_CMD_MAX;
    }
    return match_keyword(tp_cmdtable, cmd, "%s dup match\n");
}

RUVED_API int32_t tp_scmd_match(const char *scmd) {
    TP_DBG(4, "scmd match=%s\n", scmd != nullptr ? scmd : "<null>");
    if (scmd == nullptr || *scmd == '\0') return TP_SCMD_MAX;
    return match_keyword(tp_scmdtable, scmd, "scmd match=%s dupl\n");
}

RUVED_API const char *tp_cmdname(int32_t code) { return keyword_of(tp_cmdtable, code); }

// Code 6 has no keyword; it reads "<none>" like every other code without one.
RUVED_API const char *tp_scmdname(int32_t code) { return keyword_of(tp_scmdtable, code); }

RUVED_API void tp_dotrace(const tp_cmdblk *cmdblk) {
    if (!TP_ASSERT(cmdblk)) return;
    const int32_t level = static_cast<int32_t>(cmdblk->tpc_flags & 0xFu);
    if (level <= 9) set_dbg_level(level);
}

}  // extern "C"
