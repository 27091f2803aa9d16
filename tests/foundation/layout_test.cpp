// Byte layout of the target record and the command block, at run time and
// as C sees it, on the build's own target (so also on 32-bit big-endian).
#include "layout_c11.h"

#include <ruved.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(Layout, TargetRecord) {
    const size_t expect[] = {124, 0, 16, 32, 36, 52, 56, 60};
    const size_t cxx[] = {
        sizeof(tp_tgtrec),           offsetof(tp_tgtrec, class_),     offsetof(tp_tgtrec, unit),
        offsetof(tp_tgtrec, num),    offsetof(tp_tgtrec, instance),   offsetof(tp_tgtrec, tgr_handle),
        offsetof(tp_tgtrec, tgr_rsvd), offsetof(tp_tgtrec, tgr_id)};
    for (size_t i = 0; i < std::size(expect); ++i) {
        EXPECT_EQ(cxx[i], expect[i]) << "field " << i;
        EXPECT_EQ(layout_c11_tgtrec[i], expect[i]) << "field " << i << " in C";
    }
    EXPECT_EQ(sizeof(tp_tgtrec::tgr_id), 64u);
}

TEST(Layout, CommandBlock) {
    const size_t expect[] = {232, 0, 4, 8, 12, 16, 80, 112, 144, 148, 152, 156, 160, 164, 168};
    const size_t cxx[] = {
        sizeof(tp_cmdblk),
        offsetof(tp_cmdblk, tpc_cmd),    offsetof(tp_cmdblk, tpc_scmd),
        offsetof(tp_cmdblk, tpc_hndl),   offsetof(tp_cmdblk, tpc_rsvd0),
        offsetof(tp_cmdblk, tpc_tid),    offsetof(tp_cmdblk, tpc_tpid),
        offsetof(tp_cmdblk, tpc_actid),  offsetof(tp_cmdblk, tpc_delay),
        offsetof(tp_cmdblk, tpc_count),  offsetof(tp_cmdblk, tpc_repeat),
        offsetof(tp_cmdblk, tpc_flags),  offsetof(tp_cmdblk, tpc_argc),
        offsetof(tp_cmdblk, tpc_rsvd1),  offsetof(tp_cmdblk, tpc_argvbuf)};
    for (size_t i = 0; i < std::size(expect); ++i) {
        EXPECT_EQ(cxx[i], expect[i]) << "field " << i;
        EXPECT_EQ(layout_c11_cmdblk[i], expect[i]) << "field " << i << " in C";
    }
    EXPECT_EQ(sizeof(tp_cmdblk::tpc_argvbuf), 64u);
}

TEST(Layout, HeaderCompilesAsC11) { EXPECT_EQ(layout_c11_dir_union(), 1); }

}  // namespace
