// The byte-exact records on the build's own target (so also on 32-bit
// big-endian): a record filled by a C11 program through the fields' names
// produces exactly the documented bytes where it leaves the process, and
// the library reads a command block of documented bytes as meant. The
// offsets themselves are checked at compile time by the public headers.
#include "layout_c11.h"

#include <ruved.h>
#include <tvo/host_control.h>
#include <tvo/tpdev.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put_text(Bytes &b, size_t at, const char *text) {
    std::memcpy(&b[at], text, std::strlen(text));
}
void put_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_host32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

std::string hex_diff(const Bytes &got, const Bytes &want) {
    for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i])
            return "first difference at byte " + std::to_string(i) + ": " + std::to_string(got[i]) +
                   " instead of " + std::to_string(want[i]);
    return "";
}

TEST(Layout, TargetRecordFromCReachesTheDeviceAsDocumented) {
    tvo_host_reset_all();
    tp_tgtrec rec;
    layout_c11_fill_tgtrec(&rec);
    ASSERT_EQ(tp_set_target2fssh(&rec), 0);
    ASSERT_EQ(tvo_host_dev_count(), 1);
    Bytes req(TP_DEVREQ_SIZE);
    ASSERT_EQ(tvo_host_dev_get(0, req.data()), 0);

    // The record's 124 bytes as the device reads them: texts byte for byte,
    // num and the handle big-endian, the reserved word as it was stored.
    Bytes want(124, 0);
    put_text(want, 0, "classclassclass!");
    put_text(want, 16, "u7");
    put_be32(want, 32, 0xFFFFFFFEu);
    put_text(want, 36, "inst");
    put_be32(want, 52, 0x10000123u);
    put_host32(want, 56, 0xA1B2C3D4u);
    put_text(want, 60, "classclassclass!u7:inst");
    const Bytes got(req.begin() + TP_DEVREQ_TGTREC, req.begin() + TP_DEVREQ_TGTREC + 124);
    EXPECT_EQ(got, want) << hex_diff(got, want);
    tvo_host_reset_all();
}

// The command block travels in the host's byte order.
Bytes documented_cmdblk() {
    Bytes b(232, 0);
    put_host32(b, 0, TP_CMD_ACTIVATE);
    put_host32(b, 4, TP_SCMD_REQUESTS);
    put_host32(b, 8, TP_HNDL_NONFSS | 7u);
    put_host32(b, 12, 0xDEADBEEFu);
    put_text(b, 16, "swA:0");
    put_text(b, 80, "port:up");
    put_text(b, 112, "TP:verify");
    put_host32(b, 144, 2);
    put_host32(b, 148, 3);
    put_host32(b, 152, static_cast<uint32_t>(-1));
    put_host32(b, 156, 0x10u);
    put_host32(b, 160, 2);
    put_host32(b, 164, 0xFEEDFACEu);
    put_text(b, 168, "5 x");
    return b;
}

TEST(Layout, CommandBlockFromCHasTheDocumentedBytes) {
    tp_cmdblk cmd;
    layout_c11_fill_cmdblk(&cmd);
    const auto *p = reinterpret_cast<const uint8_t *>(&cmd);
    const Bytes got(p, p + sizeof cmd), want = documented_cmdblk();
    EXPECT_EQ(got, want) << hex_diff(got, want);
}

TEST(Layout, DocumentedCommandBytesAreReadAsMeant) {
    ASSERT_EQ(tp_init(), 0);
    const Bytes image = documented_cmdblk();
    tp_cmdblk cmd;
    std::memcpy(&cmd, image.data(), sizeof cmd);
    char reply[512];
    ASSERT_GT(tp_command(reply, sizeof reply, &cmd), 0);
    const tp_actparms *req = tp_root.tpr_wait;
    ASSERT_NE(req, nullptr) << reply;
    EXPECT_EQ(req->ap_handle, TP_HNDL_NONFSS | 7u);
    EXPECT_STREQ(req->ap_target, "swA:0");
    EXPECT_STREQ(req->ap_id, "port:up");
    EXPECT_STREQ(req->ap_actid, "TP:verify");
    EXPECT_EQ(req->ap_rdelay, 2);
    EXPECT_EQ(req->ap_rcount, 3);
    EXPECT_EQ(req->ap_rrepeat, -1);
    ASSERT_EQ(req->ap_argc, 2);
    EXPECT_STREQ(req->ap_argv[0], "5");
    EXPECT_STREQ(req->ap_argv[1], "x");

    tp_cmdblk off{};
    off.tpc_cmd = TP_CMD_DISABLE;
    off.tpc_hndl = TP_HNDL_NONFSS | 7u;
    (void)tp_command(reply, sizeof reply, &off);
    EXPECT_EQ(tp_root.tpr_wait, nullptr);
}

TEST(Layout, HeaderCompilesAsC11) { EXPECT_EQ(layout_c11_dir_union(), 1); }

}  // namespace
