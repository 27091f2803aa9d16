// Device requests as the test point device receives them: one record of
// 16,696 big-endian bytes per operation with exactly the documented fields,
// one open and close each, and -1 whenever the device is missing or refuses.
#include "client_fixture.h"

#include <cstring>

using namespace clienttest;

namespace {

// Every test calls one or more client functions and then reads the raw requests back with
// dev_request(i), numbered from the first request made in that test. Fields are picked out of the
// bytes at the TP_DEVREQ_ offsets, so layout and byte order are checked apart from the client's
// own structs. The request counts and indexes hold only if each test starts with none recorded,
// and an extra client call shifts the ones after it. The last two tests switch the device's mode
// and check return values and printed text instead of bytes.
class DeviceTest : public ClientTest {};

// The id is the class, unit and instance joined as class, unit, colon, instance; the tests use it
// as the lookup key, so it must change along with those fields.
tp_tgtrec sample_rec() {
    tp_tgtrec rec{};
    std::memcpy(rec.class_, "classclassclass!", 16);  // fills its field, unterminated
    std::strcpy(rec.unit, "u7");
    rec.num = -2;
    std::strcpy(rec.instance, "inst");
    rec.tgr_handle = 0x10000123;
    rec.tgr_rsvd = 0xA1B2C3D4;
    std::strcpy(rec.tgr_id, "classclassclass!u7:inst");
    return rec;
}

}  // namespace

TEST_F(DeviceTest, GetHandleRecordAndResult) {
    const uint32_t h = tp_get_tp_handle("daemon-a");
    // The host device puts the process id in its handles (first name: 1).
    EXPECT_EQ(h, TP_HNDL_NONFSS | static_cast<uint32_t>(getpid()) << 6 | 1);
    EXPECT_EQ(tp_get_tp_handle("daemon-a"), h) << "same name, same handle";
    // Two requests for one name: the repeated lookup goes to the device again instead of being
    // answered from a handle kept by the client.
    ASSERT_EQ(tvo_host_dev_count(), 2);
    const auto rec = dev_request(0);
    EXPECT_EQ(get_be32(&rec[TP_DEVREQ_OP]), uint32_t{TP_GET_FSSH});
    EXPECT_STREQ(reinterpret_cast<const char *>(&rec[TP_DEVREQ_NAME]), "daemon-a");
    EXPECT_EQ(get_be32(&rec[TP_DEVREQ_HANDLE]), 0xFFFFFFFFu) << "preset before the device fills it";
    EXPECT_EQ(tvo_host_dev_open_count(), 0);
}

TEST_F(DeviceTest, LongNameFillsFieldWithoutTerminator) {
    const std::string name(70, 'n');
    (void)tp_get_tp_handle(name.c_str());
    const auto rec = dev_request(0);
    // The length is given because 64 characters leave no NUL in the field; a plain string read
    // would run on into what follows. An overrun into the handle would replace the preset with
    // 0x6E bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&rec[TP_DEVREQ_NAME]), 64),
              std::string(64, 'n'));
    EXPECT_EQ(get_be32(&rec[TP_DEVREQ_HANDLE]), 0xFFFFFFFFu) << "the name stops at its field";
}

TEST_F(DeviceTest, TargetRecordFieldByField) {
    const tp_tgtrec rec = sample_rec();
    EXPECT_EQ(tp_set_target2fssh(&rec), 0);
    // This lookup has to sit between set and delete, and it becomes request 1.
    EXPECT_EQ(tp_target2fssh(rec.tgr_id), rec.tgr_handle) << "the device learnt the mapping";
    EXPECT_EQ(tp_del_target2fssh(&rec), 0);
    // Counted before the lookup at the end of the test, which makes a fourth request.
    ASSERT_EQ(tvo_host_dev_count(), 3);
    const uint32_t ops[] = {TP_SET_TARGET2FSSH, TP_TARGET2FSSH, TP_DEL_TARGET2FSSH};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get_be32(&dev_request(i)[0]), ops[i]);
    // Only set and delete are checked for a full target record; request 1 is the lookup by id.
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        const auto r = dev_request(i);
        // Offsets from t are relative to the target record, while 0x38, 0x3C and 0x40 below count
        // from the start of the whole request.
        const uint8_t *t = &r[TP_DEVREQ_TGTREC];
        EXPECT_EQ(std::memcmp(t, "classclassclass!", 16), 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(t + 16), "u7");
        EXPECT_EQ(get_be32(t + 32), 0xFFFFFFFEu) << "num, big-endian";
        EXPECT_STREQ(reinterpret_cast<const char *>(t + 36), "inst");
        EXPECT_EQ(get_be32(&r[0x38]), 0x10000123u) << "tgr_handle at 0x38";
        // Compared with the host's own bytes, not through get_be32: on a little-endian host
        // 0xA1B2C3D4 must arrive as D4 C3 B2 A1, unlike num and the handle.
        EXPECT_EQ(std::memcmp(&r[0x3C], &rec.tgr_rsvd, 4), 0) << "reserved word as stored";
        EXPECT_STREQ(reinterpret_cast<const char *>(&r[0x40]), rec.tgr_id);
    }
    EXPECT_EQ(tp_target2fssh(rec.tgr_id), 0xFFFFFFFFu) << "forgotten after delete";
}

TEST_F(DeviceTest, VerifyAssertOption) {
    EXPECT_EQ(tp_verifyassert(3), 0);
    const auto rec = dev_request(0);
    EXPECT_EQ(get_be32(&rec[TP_DEVREQ_OP]), uint32_t{TP_SET_FSSTP});
    // Selector 0 marks the verify-assert option; the fabric-state actions send the same operation
    // with selector 1.
    EXPECT_EQ(get_be32(&rec[TP_DEVREQ_SELECT]), 0u);
    EXPECT_EQ(get_be32(&rec[TP_DEVREQ_VALUE]), 3u);
    EXPECT_EQ(tvo_host_dev_verifyassert(), 3);
}

TEST_F(DeviceTest, AbsentOrFailingDevice) {
    const tp_tgtrec rec = sample_rec();
    struct Op {
        const char *name;
        // The 64-bit result holds both kinds of failure unchanged: a signed -1 stays -1, and an
        // unsigned handle of all ones becomes 4294967295. The check on rc therefore accepts
        // either.
        int64_t (*call)(const tp_tgtrec &);
    } ops[] = {
        {"tp_get_tp_handle", [](const tp_tgtrec &) -> int64_t { return tp_get_tp_handle("x"); }},
        {"tp_target2fssh", [](const tp_tgtrec &r) -> int64_t { return tp_target2fssh(r.tgr_id); }},
        {"tp_set_target2fssh",
         [](const tp_tgtrec &r) -> int64_t { return tp_set_target2fssh(&r); }},
        {"tp_del_target2fssh",
         [](const tp_tgtrec &r) -> int64_t { return tp_del_target2fssh(&r); }},
        {"tp_verifyassert", [](const tp_tgtrec &) -> int64_t { return tp_verifyassert(1); }},
    };
    struct Mode {
        int mode;
        const char *trace;
    } modes[] = {{TVO_DEV_ABSENT, "fail to open "}, {TVO_DEV_FAILING, "err=5"}};
    for (const Mode &m : modes) {
        for (const Op &op : ops) {
            SCOPED_TRACE(testing::Message() << op.name << " mode " << m.mode);
            tvo_host_dev_set_mode(m.mode);
            testing::internal::CaptureStdout();
            const int64_t rc = op.call(rec);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(rc == -1 || rc == 0xFFFFFFFF) << rc;
            EXPECT_NE(out.find(m.trace), std::string::npos) << out;
            EXPECT_EQ(tvo_host_dev_open_count(), 0) << "no descriptor left open";
        }
    }
}

TEST_F(DeviceTest, GetHandleErrorTexts) {
    tvo_host_dev_set_mode(TVO_DEV_FAILING);
    testing::internal::CaptureStdout();
    (void)tp_get_tp_handle("x");
    (void)tp_verifyassert(1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Err get fssh err=5 "), std::string::npos) << out;
    tvo_host_dev_set_mode(TVO_DEV_ABSENT);
    // Fetching the captured text ended the first capture, so the second mode needs its own.
    testing::internal::CaptureStdout();
    (void)tp_get_tp_handle("x");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fail to open /dev/tp rc=2 "),
              std::string::npos);
}
