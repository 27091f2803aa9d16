// The host platform stand-ins as tests rely on them: what each keeps of what
// it was asked, and the controls that make it fail.
#include "be_words.h"
#include "stdout_capture.h"
#include "temp_dir.h"

#include <tvo/assert.h>
#include <tvo/fssd.h>
#include <tvo/host_control.h>
#include <tvo/host_os.h>
#include <tvo/infra.h>
#include <tvo/rasevt.h>
#include <tvo/switch.h>
#include <tvo/tpdev.h>
#include <tvo/trace.h>

#include <gtest/gtest.h>

#include <functional>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Counts and record indexes below are compared as absolute numbers, so each test has to start with
// nothing recorded. The reset does not stand in for unsetenv: a test that sets an environment
// variable removes it again itself.
class Host : public ::testing::Test {
protected:
    void SetUp() override { tvo_host_reset_all(); }
    void TearDown() override { tvo_host_reset_all(); }
};

// ---- test point device -------------------------------------------------

using tools::get_be32;
using tools::put_be32;

// Builds a request as raw bytes, so the tests fix the byte layout without going through the
// library. The vector starts zeroed, so a field that was not set is sent as 0, and the setters
// return the object for chaining.
struct Req {
    std::vector<uint8_t> b = std::vector<uint8_t>(TP_DEVREQ_SIZE);
    explicit Req(uint32_t op) { put_be32(b.data(), op); }
    // Copies at most 64 bytes and no terminator. A shorter name is ended by the zeros already in
    // the record, as long as the same object was not given a longer one before.
    Req &name(const char *s) {
        std::memcpy(&b[TP_DEVREQ_NAME], s, strnlen(s, 64));
        return *this;
    }
    // The offset counts bytes, not words; four bytes from there on are overwritten in big-endian
    // order.
    Req &word(size_t off, uint32_t v) {
        put_be32(&b[off], v);
        return *this;
    }
    // Meaningful as an answer only after issue(), because the device writes its reply into the
    // same bytes that were sent.
    uint32_t handle() const { return get_be32(&b[TP_DEVREQ_HANDLE]); }
    // The target record of codes 2 and 3: handle at 52, id at 60.
    Req &target(const char *id, uint32_t h) {
        // Only the class text, the handle and the id are filled; the rest of the target record
        // stays zero.
        std::memcpy(&b[TP_DEVREQ_TGTREC], "cls", 3);
        put_be32(&b[TP_DEVREQ_TGTREC + 52], h);
        std::memcpy(&b[TP_DEVREQ_TGTREC + 60], id, strnlen(id, 64));
        return *this;
    }
};

// One open/request/close; the request's errno, or 0.
int issue(Req &r) {
    // Every request gets a descriptor of its own, so a test can expect an open count of 0 after
    // any number of calls.
    const int fd = tvo_host_dev_open("/dev/tp", O_RDWR);
    if (fd < 0) return errno;
    const int rc = tvo_host_dev_ioctl(fd, TP_IOCTL, r.b.data());
    // errno is taken before the close, which may overwrite it.
    const int err = rc < 0 ? errno : 0;
    EXPECT_EQ(tvo_host_dev_close(fd), 0);
    return err;
}

// The order of the calls matters: "alpha" is seen first and takes number 1, "beta" takes 2, and
// the second "alpha" is answered with the number it already has.
TEST_F(Host, DeviceIssuesOneHandlePerName) {
    Req a(TP_GET_FSSH), b(TP_GET_FSSH), a2(TP_GET_FSSH);
    a.name("alpha");
    b.name("beta");
    a2.name("alpha");
    ASSERT_EQ(issue(a), 0);
    ASSERT_EQ(issue(b), 0);
    ASSERT_EQ(issue(a2), 0);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    // The shift binds tighter than the or, so the process id sits above six low bits that hold the
    // name's number. With pid 100 the shifted part is 0x1900 and the first handle is 0x10001901.
    EXPECT_EQ(a.handle(), 0x10000000u | pid << 6 | 1);
    EXPECT_EQ(b.handle(), 0x10000000u | pid << 6 | 2);
    EXPECT_EQ(a2.handle(), a.handle());
    // Requests are counted, not names, so the repeated "alpha" counts too.
    EXPECT_EQ(tvo_host_dev_count(), 3);
    EXPECT_EQ(tvo_host_dev_open_count(), 0);
    std::vector<uint8_t> copy(TP_DEVREQ_SIZE);
    // Indexes start at 0 in order of arrival: 1 is the request for "beta", and 3, equal to the
    // count, is already past the end.
    ASSERT_EQ(tvo_host_dev_get(1, copy.data()), 0);
    EXPECT_EQ(get_be32(copy.data()), uint32_t{TP_GET_FSSH});
    EXPECT_STREQ(reinterpret_cast<const char *>(&copy[TP_DEVREQ_NAME]), "beta");
    EXPECT_EQ(tvo_host_dev_get(3, copy.data()), -1);
}

// Handles are unique across the processes of a host: a forked child asking
// for its parent's name gets a handle of its own, and a process runs out of
// handles after 63 names instead of reusing one.
TEST_F(Host, DeviceHandlesDifferBetweenProcessesAndRunOut) {
    Req mine(TP_GET_FSSH);
    mine.name("shared");
    ASSERT_EQ(issue(mine), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // fork copies the parent's memory, so whatever the parent remembers about "shared" is there in
    // the child as well. The child's answer must still carry its own process id.
    const pid_t child = fork();
    if (child == 0) {
        Req theirs(TP_GET_FSSH);
        theirs.name("shared");
        // A failed request is reported to the parent as handle 0, which cannot equal the expected
        // value.
        uint32_t h = issue(theirs) == 0 ? theirs.handle() : 0;
        // _exit leaves at once, so the child runs neither the rest of the test program nor its
        // exit handlers.
        _exit(write(p[1], &h, sizeof h) == sizeof h ? 0 : 1);
    }
    uint32_t theirs = 0;
    ASSERT_EQ(read(p[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    int st = 0;
    waitpid(child, &st, 0);
    close(p[0]);
    close(p[1]);
    // The low bits are 1 again: numbering starts afresh in the child instead of going on from the
    // parent's.
    EXPECT_EQ(theirs, 0x10000000u | static_cast<uint32_t>(child) << 6 | 1);
    EXPECT_NE(theirs, mine.handle());

    // Starts at 2 because "shared" already holds number 1. The number has six bits, so 63 (0x3F)
    // is the last one that fits.
    for (int n = 2; n <= 63; ++n) {
        Req r(TP_GET_FSSH);
        r.name(("name" + std::to_string(n)).c_str());
        ASSERT_EQ(issue(r), 0) << n;
        EXPECT_EQ(r.handle() & 0x3Fu, static_cast<uint32_t>(n));
    }
    Req full(TP_GET_FSSH);
    full.name("one-too-many");
    EXPECT_EQ(issue(full), ENOSPC);
    EXPECT_EQ(full.handle(), 0u) << "a refused request leaves the handle field alone";
    // The full table refuses new names only. This sends the first request again, with its old
    // handle still in the record.
    EXPECT_EQ(issue(mine), 0) << "a known name is still answered";
}

TEST_F(Host, DeviceKeepsTargetMappingsUntilWithdrawn) {
    // A 64-character id fills its field without a terminator.
    const std::string full(64, 't');
    // Both ids go through the same steps, and each round ends with its mapping withdrawn, so the
    // second starts from an empty table.
    for (const std::string &id : {std::string("t1:u:0"), full}) {
        SCOPED_TRACE(id);
        // Two layouts are in play: setting and deleting carry the id inside the target record,
        // while the lookups carry it in the name field.
        Req set(TP_SET_TARGET2FSSH), get(TP_TARGET2FSSH), del(TP_DEL_TARGET2FSSH),
            after(TP_TARGET2FSSH);
        set.target(id.c_str(), 0x00100042);
        ASSERT_EQ(issue(set), 0);
        uint32_t h = 0;
        ASSERT_EQ(tvo_host_dev_target_handle(id.c_str(), &h), 0);
        EXPECT_EQ(h, 0x00100042u);
        // The handle field is filled with ones first, so an answer can be told from a field the
        // device never touched.
        get.name(id.c_str()).word(TP_DEVREQ_HANDLE, 0xFFFFFFFF);
        ASSERT_EQ(issue(get), 0);
        EXPECT_EQ(get.handle(), 0x00100042u);
        // The handle sent here is 0, not the stored 0x00100042, so the withdrawal goes by the id
        // alone.
        del.target(id.c_str(), 0);
        ASSERT_EQ(issue(del), 0);
        after.name(id.c_str()).word(TP_DEVREQ_HANDLE, 0xFFFFFFFF);
        ASSERT_EQ(issue(after), 0);
        EXPECT_EQ(after.handle(), 0xFFFFFFFFu) << "an unknown target leaves the field";
        EXPECT_EQ(tvo_host_dev_target_handle(id.c_str(), &h), -1);
    }
}

TEST_F(Host, DeviceKeepsDebugPointAndVerifyAssertOption) {
    // -1 stands for "never set" in both readers, which keeps it apart from a value of 0 that was
    // really sent.
    EXPECT_EQ(tvo_host_dev_fsstp_value(), -1);
    EXPECT_EQ(tvo_host_dev_verifyassert(), -1);
    Req point(TP_SET_FSSTP), option(TP_SET_FSSTP), bad(TP_SET_FSSTP), unknown(99);
    // The select word decides what the value means: 1 stores it as the debug point's value, 0 as
    // the verify-assert option. Any other selector, such as the 7 below, is refused.
    point.word(TP_DEVREQ_SAID, 0x00100007).word(TP_DEVREQ_SELECT, 1).word(TP_DEVREQ_VALUE, 12);
    option.word(TP_DEVREQ_SELECT, 0).word(TP_DEVREQ_VALUE, 2);
    bad.word(TP_DEVREQ_SELECT, 7);
    EXPECT_EQ(issue(point), 0);
    EXPECT_EQ(issue(option), 0);
    EXPECT_EQ(issue(bad), EINVAL);
    EXPECT_EQ(issue(unknown), EINVAL);
    // The option request came later with 0 in this field, so the kept value shows that only select
    // 1 updates it. The two refused requests changed nothing either.
    EXPECT_EQ(tvo_host_dev_fsstp_said(), 0x00100007);
    EXPECT_EQ(tvo_host_dev_fsstp_value(), 12);
    EXPECT_EQ(tvo_host_dev_verifyassert(), 2);
}

TEST_F(Host, DeviceAbsentFailingAndMisused) {
    tvo_host_dev_set_mode(TVO_DEV_ABSENT);
    // Cleared so that the ENOENT below can only come from this open.
    errno = 0;
    EXPECT_EQ(tvo_host_dev_open("/dev/tp", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    // In this mode the open still succeeds and the request itself fails, unlike the absent device,
    // where no descriptor is handed out.
    tvo_host_dev_set_mode(TVO_DEV_FAILING);
    Req r(TP_SET_FSSTP);
    r.word(TP_DEVREQ_SELECT, 1).word(TP_DEVREQ_VALUE, 5);
    EXPECT_EQ(issue(r), EIO);
    // The count is 1, not 2: the open refused above never became a request.
    EXPECT_EQ(tvo_host_dev_count(), 1) << "a refused request is still received";
    EXPECT_EQ(tvo_host_dev_fsstp_value(), -1) << "and changes nothing";

    tvo_host_dev_set_mode(TVO_DEV_PRESENT);
    const int fd = tvo_host_dev_open("/dev/tp", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tvo_host_dev_open_count(), 1);
    // The descriptor is valid here, so the error is about the command number alone. The next call
    // has the right command and a null record, and the one after the close has a dead descriptor;
    // each misuse has its own errno.
    EXPECT_EQ(tvo_host_dev_ioctl(fd, 0x1234, r.b.data()), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(tvo_host_dev_ioctl(fd, TP_IOCTL, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(tvo_host_dev_close(fd), 0);
    EXPECT_EQ(tvo_host_dev_ioctl(fd, TP_IOCTL, r.b.data()), -1);
    EXPECT_EQ(errno, EBADF);
    // A second close fails and must not count down again, so the open count stays at 0 rather than
    // going to -1.
    EXPECT_EQ(tvo_host_dev_close(fd), -1);
    EXPECT_EQ(tvo_host_dev_open_count(), 0);
}

TEST_F(Host, DeviceAnswersWhatWasQueuedInOrder) {
    // The first word is no request code but a marker: its top byte 0xEE shows up at byte 0 if the
    // answer was copied from the start of the record.
    Req garbage(0xEE000000);
    garbage.word(TP_DEVREQ_HANDLE, 0x12345678);
    // The length ends just behind the handle field, so the bytes after it must not be written.
    tvo_host_dev_push_answer(garbage.b.data(), TP_DEVREQ_HANDLE + 4, 0);
    // With no bytes to copy, this answer consists of the error alone.
    tvo_host_dev_push_answer(nullptr, 0, EPERM);
    tvo_host_dev_set_mode(TVO_DEV_FAILING);  // queued answers come first
    Req a(TP_GET_FSSH), b(TP_GET_FSSH), c(TP_GET_FSSH);
    a.name("alpha");
    EXPECT_EQ(issue(a), 0);
    EXPECT_EQ(a.handle(), 0x12345678u);
    EXPECT_EQ(a.b[0], 0xEE);
    EXPECT_EQ(a.b[TP_DEVREQ_HANDLE + 4], 0) << "the record past the answer stays as sent";
    EXPECT_EQ(issue(b), EPERM);
    EXPECT_EQ(issue(c), EIO) << "the queue is empty: the mode answers again";
    // All three requests count, whether the queue or the mode answered them.
    EXPECT_EQ(tvo_host_dev_count(), 3);

    // One hundred bytes longer than a record. It is queued twice: the first copy is used up by the
    // next request, the second is left over for the reset to drop.
    std::vector<uint8_t> huge(TP_DEVREQ_SIZE + 100, 0xAB);
    tvo_host_dev_push_answer(huge.data(), huge.size(), 0);
    tvo_host_dev_push_answer(huge.data(), huge.size(), 0);
    tvo_host_dev_set_mode(TVO_DEV_PRESENT);
    Req d(TP_GET_FSSH);
    EXPECT_EQ(issue(d), 0);
    EXPECT_EQ(d.handle(), 0xABABABABu) << "an answer is cut to the record";
    tvo_host_reset_all();
    Req e(TP_GET_FSSH);
    e.name("alpha");
    EXPECT_EQ(issue(e), 0);
    // Had the second answer survived, the handle would read 0xABABABAB. The 1 in the low bits is
    // the first number of a fresh name table.
    EXPECT_EQ(e.handle(), 0x10000000u | static_cast<uint32_t>(getpid()) << 6 | 1)
        << "a reset drops the queue";
}

// ---- trace service -------------------------------------------------------

const uint32_t kCfg[5] = {1, 64, 0, 0, 0};

TEST_F(Host, TraceBufferExistsOnlyAfterInit) {
    EXPECT_EQ(trace_attach(175, 0, 8192), -1);
    tvo_host_trace_set_init_fail(1);
    // Starts at 7 so that the -1 checked below is known to be written by the failing call.
    int32_t h = 7;
    EXPECT_LT(trace_module_init(&h, 175, 8192, "TP", kCfg), 0);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(trace_attach(175, 0, 8192), -1);
    tvo_host_trace_set_init_fail(0);
    ASSERT_GE(trace_module_init(&h, 175, 8192, "TP", kCfg), 0);
    // Attaching yields the very handle that the initialisation gave out, and only for a module
    // that was initialised; 222 was not.
    EXPECT_EQ(trace_attach(175, 0, 8192), h);
    EXPECT_EQ(trace_attach(222, 0, 4096), -1);
    tvo_host_trace_reset();
    EXPECT_EQ(trace_attach(175, 0, 8192), -1);
}

TEST_F(Host, TraceRecordSizes) {
    // The expected lengths depend on the pointer size. With 8-byte words the three binary records
    // are 64, 72 and 80 bytes long.
    constexpr uint32_t kWord = sizeof(void *);
    int32_t tp = -1, rm = -1;
    ASSERT_GE(trace_module_init(&tp, 175, 8192, "TP", kCfg), 0);
    ASSERT_GE(trace_module_init(&rm, 222, 4096, "proc", kCfg), 0);
    uint8_t raw[128];
    // Fills the buffer with 1 to 128, so no byte is zero and a copy that stopped short or left
    // zeros would fail the comparison. The longest record, 80 bytes, fits inside it.
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i + 1);
    const std::string text100(100, 'a');
    struct Case {
        int32_t hndl, module, id;
        const void *rec;
        uint32_t len;
    } const cases[] = {
        {tp, 175, 100, "hi\n", 4},
        {tp, 175, 100, text100.c_str(), 64},  // cut, NUL kept
        // pid, id + 1 address-sized words, 44 name bytes: 56, 60 and 64
        // bytes with 32-bit words.
        {rm, 222, 1, raw, 4 + 2 * kWord + 44},
        {rm, 222, 2, raw, 4 + 3 * kWord + 44},
        {rm, 222, 3, raw, 4 + 4 * kWord + 44},
    };
    for (const Case &c : cases) {
        // The count before the store is the index the new record will get, which lets cases of
        // both modules share one loop.
        const int before = tvo_host_trace_count(c.module);
        EXPECT_EQ(trace_module_store_lvl(c.hndl, c.module, c.id, 6, c.rec), 0);
        tvo_trace_rec r;
        ASSERT_EQ(tvo_host_trace_get(c.module, before, &r), 0);
        EXPECT_EQ(r.len, c.len) << "module " << c.module << " id " << c.id;
        EXPECT_EQ(r.lvl, 6u);
        // Id 100 is text, where the last stored byte must be the terminator even after a cut; the
        // others are compared byte for byte with the source.
        if (c.id == 100) {
            EXPECT_EQ(r.data[r.len - 1], 0);
        } else {
            EXPECT_EQ(std::memcmp(r.data, raw, r.len), 0);
        }
    }
    // A handle that is not the module's own stores nothing.
    EXPECT_EQ(trace_module_store_lvl(rm, 175, 100, 1, "x"), -1);
    // Only the two text cases of the table are there; the refused store left no record.
    EXPECT_EQ(tvo_host_trace_count(175), 2);
}

TEST_F(Host, TraceRingKeepsTheNewest4096) {
    int32_t h = -1;
    ASSERT_GE(trace_module_init(&h, 175, 8192, "TP", kCfg), 0);
    // Four more than the ring holds, so records "0" to "3" are pushed out. Index 0 is then the
    // oldest survivor, "4", and index 4095 the last one written, "4099".
    for (int i = 0; i < 4100; ++i)
        trace_module_store_lvl(h, 175, 100, 1, std::to_string(i).c_str());
    EXPECT_EQ(tvo_host_trace_count(175), 4096);
    tvo_trace_rec r;
    ASSERT_EQ(tvo_host_trace_get(175, 0, &r), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(r.data), "4");
    ASSERT_EQ(tvo_host_trace_get(175, 4095, &r), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(r.data), "4099");
    EXPECT_EQ(tvo_host_trace_get(175, 4096, &r), -1);
}

// With TVO_TRACE_DIR the records also go to <dir>/<module>.trc: the magic
// line, then big-endian id, level word, length and the bytes.
TEST_F(Host, TraceFileForTheReader) {
    const testsupport::TempDir dir("tvo-trace");
    ASSERT_FALSE(dir.path().empty());
    // Set before the module is initialised and removed between the two stores, so that just the
    // first record reaches the file.
    setenv("TVO_TRACE_DIR", dir.path().c_str(), 1);
    int32_t h = -1;
    ASSERT_GE(trace_module_init(&h, 175, 8192, "TP", kCfg), 0);
    trace_module_store_lvl(h, 175, 100, 0x0307, "ab");
    unsetenv("TVO_TRACE_DIR");
    trace_module_store_lvl(h, 175, 100, 1, "not in the file");

    const std::string bytes = testsupport::read_file(dir.path() + "/175.trc");
    const std::string magic = TVO_TRACE_FILE_MAGIC;
    // The length of 15 is given because the bytes contain zeros: three words of four bytes (100,
    // 0x0307, 3), then "ab" and its terminator. The literal is split before "ab" because a and b
    // are hex digits and would otherwise be read as part of the escape \x03.
    const std::string expect = magic + std::string(
                                           "\0\0\0\x64\0\0\x03\x07\0\0\0\x03"
                                           "ab\0",
                                           15);
    EXPECT_EQ(bytes, expect);
}

TEST_F(Host, TraceNotices) {
    EXPECT_EQ(trace_config_notify(nullptr), 0);
    EXPECT_EQ(trace_debug_notify(nullptr), 0);
    EXPECT_EQ(trace_debug_notify(nullptr), 0);
    // The argument picks the kind of notice: 0 counts the config calls, 1 the debug calls.
    EXPECT_EQ(tvo_host_trace_notify_count(0), 1);
    EXPECT_EQ(tvo_host_trace_notify_count(1), 2);
}

// ---- assertion handler ---------------------------------------------------

TEST_F(Host, AssertKeepsValuesByKindAndAnswersTheSetResult) {
    EXPECT_EQ(do_assert("a", "f.cpp", TVO_ASSERT_KIND | 10), 0);
    EXPECT_EQ(do_assert("b", "f.cpp", TVO_VERIFY_KIND1 | 11, int32_t{-3}), 0);
    // Takes effect from the next call on and stays: the two assertions before it answered 0, the
    // two after it answer 1.
    tvo_host_assert_set_result(1);
    EXPECT_EQ(do_assert("c", "f.cpp", TVO_VERIFY_KIND2 | 12, int32_t{4}, int32_t{5}), 1);
    const std::string longexpr(300, 'e');
    EXPECT_EQ(do_assert(longexpr.c_str(), nullptr, TVO_VERIFY_KIND | 13), 1);
    struct Want {
        const char *expr;
        uint32_t kind_line;
        int nvals, v0, v1;
    } const want[] = {
        {"a", TVO_ASSERT_KIND | 10, 0, 0, 0},
        {"b", TVO_VERIFY_KIND1 | 11, 1, -3, 0},
        {"c", TVO_VERIFY_KIND2 | 12, 2, 4, 5},
    };
    ASSERT_EQ(tvo_host_assert_count(), 4);
    tvo_assert_report r;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(tvo_host_assert_get(i, &r), 0);
        EXPECT_STREQ(r.expr, want[i].expr);
        EXPECT_STREQ(r.file, "f.cpp");
        EXPECT_EQ(r.kind_line, want[i].kind_line);
        EXPECT_EQ(r.nvals, want[i].nvals);
        // Only the values that were passed are compared; the zeros in the table for the others are
        // not checked.
        if (r.nvals > 0) {
            EXPECT_EQ(r.vals[0], want[i].v0);
        }
        if (r.nvals > 1) {
            EXPECT_EQ(r.vals[1], want[i].v1);
        }
    }
    ASSERT_EQ(tvo_host_assert_get(3, &r), 0);
    // A text too long for its field is cut with room left for the terminator, and a null file name
    // is kept as an empty string.
    EXPECT_EQ(std::string(r.expr), longexpr.substr(0, sizeof r.expr - 1));
    EXPECT_STREQ(r.file, "");
    tvo_host_assert_clear();
    EXPECT_EQ(tvo_host_assert_count(), 0);
    EXPECT_EQ(tvo_host_assert_get(0, &r), -1);
}

TEST_F(Host, AssertKindAbortsOnlyWhenSet) {
    setenv("TVO_ASSERT_ABORT", "1", 1);
    EXPECT_EQ(do_assert("verify", "f.cpp", TVO_VERIFY_KIND | 1), 0);
    // The death test runs the call in a child process, so the abort does not end this program; the
    // child's error output must contain "fatal".
    EXPECT_DEATH(do_assert("fatal", "f.cpp", TVO_ASSERT_KIND | 2), "fatal");
    unsetenv("TVO_ASSERT_ABORT");
    EXPECT_EQ(do_assert("fatal", "f.cpp", TVO_ASSERT_KIND | 2), 0);
}

// ---- switch number, fabric-state service, event log -------------------

TEST_F(Host, SwitchNumberFromControlThenSetting) {
    EXPECT_EQ(getMySwitch(), 0);
    setenv("TVO_SWITCH", "9", 1);
    EXPECT_EQ(getMySwitch(), 9);
    setenv("TVO_SWITCH", "16", 1);
    EXPECT_EQ(getMySwitch(), 0) << "out of range falls back";
    // TVO_SWITCH still holds 16 here, so the 3 comes from the control. Setting the control to -1
    // hands the decision back to the environment.
    tvo_host_set_switch(3);
    EXPECT_EQ(getMySwitch(), 3);
    tvo_host_set_switch(-1);
    unsetenv("TVO_SWITCH");
    EXPECT_EQ(getMySwitch(), 0);
}

// Settings are read at each use: every way of changing the environment is
// seen at the next read, though the stand-in does not walk the environment
// on every read.
TEST_F(Host, SettingsFollowEveryChangeOfTheEnvironment) {
    // putenv puts this very array into the environment instead of a copy, so it has to be static
    // to outlive the test and writable for the later step. Index 11 is the digit after the equals
    // sign.
    static char put[] = "TVO_SWITCH=4";
    // The steps build on each other: each expected value assumes the environment as the steps
    // before it left it, so they cannot be reordered or dropped singly.
    struct Step {
        const char *what;
        std::function<void()> change;
        int want;
    };
    const std::vector<Step> steps = {
        {"set", [] { setenv("TVO_SWITCH", "7", 1); }, 7},
        {"replaced", [] { setenv("TVO_SWITCH", "8", 1); }, 8},
        {"another added after it", [] { setenv("RUVED_TEST_OTHER", "x", 1); }, 8},
        {"one before it removed", [] { unsetenv("RUVED_TEST_OTHER"); }, 8},
        {"removed", [] { unsetenv("TVO_SWITCH"); }, 0},
        {"another added while absent", [] { setenv("RUVED_TEST_OTHER", "y", 1); }, 0},
        {"set again", [] { setenv("TVO_SWITCH", "11", 1); }, 11},
        {"other removed, it moves", [] { unsetenv("RUVED_TEST_OTHER"); }, 11},
        {"putenv", [] { putenv(put); }, 4},
        {"putenv string changed in place", [] { put[11] = '5'; }, 5},
        {"removed at last", [] { unsetenv("TVO_SWITCH"); }, 0},
    };
    for (const Step &st : steps) {
        st.change();
        EXPECT_EQ(getMySwitch(), st.want) << st.what;
        // The second read has no change before it, so a remembered position or value must give the
        // same answer as the first.
        EXPECT_EQ(getMySwitch(), st.want) << st.what << ", read again";
    }
}

TEST_F(Host, FssdDefaultSetAndFailing) {
    uint32_t said = 0;
    uint8_t ident[52];
    ASSERT_EQ(fssd_get_said(0x00000abc, &said, ident), 0);
    // By default the result is the number with 0x00100000 added, and the identity spells the same
    // number in hex as text at byte 16 and in host byte order at byte 32.
    EXPECT_EQ(said, 0x00100abcu);
    EXPECT_STREQ(reinterpret_cast<const char *>(ident), "fss");
    EXPECT_STREQ(reinterpret_cast<const char *>(ident + 16), "abc");
    int32_t num;
    std::memcpy(&num, ident + 32, sizeof num);
    EXPECT_EQ(num, 0xabc);
    EXPECT_STREQ(reinterpret_cast<const char *>(ident + 36), "0");

    uint8_t mine[52] = {'m', 'y'};
    tvo_host_fssd_set(0x00000abc, 0x00100999, mine);
    ASSERT_EQ(fssd_get_said(0x00000abc, &said, ident), 0);
    EXPECT_EQ(said, 0x00100999u);
    EXPECT_EQ(std::memcmp(ident, mine, sizeof mine), 0);

    tvo_host_fssd_set_fail(1);
    // Recognisable values go into both outputs first, to show that a failing call leaves them
    // alone.
    said = 77;
    std::memset(ident, 0x5a, sizeof ident);
    EXPECT_EQ(fssd_get_said(0x00000abc, &said, ident), -1);
    EXPECT_EQ(said, 77u);
    EXPECT_EQ(ident[0], 0x5a);
    // The failed call is counted along with the two that succeeded.
    EXPECT_EQ(tvo_host_fssd_calls(), 3);
}

TEST_F(Host, EventLogKeepsEntries) {
    rasevt_hndl_t h;
    ASSERT_EQ(rasevt_gethndl_internal(&h), 0);
    EXPECT_EQ(rasevt_gethndl_internal(nullptr), -1);
    const std::string longtext(200, 'z');
    ASSERT_EQ(
        rasevt_log2("tp_client", "testpoint", 120, "TVO", &h, 0, 0, 0x1041002c, longtext.c_str()),
        0);
    ASSERT_EQ(tvo_host_rasevt_count(), 1);
    tvo_rasevt_entry e;
    ASSERT_EQ(tvo_host_rasevt_get(0, &e), 0);
    EXPECT_STREQ(e.file, "tp_client");
    EXPECT_STREQ(e.function, "testpoint");
    EXPECT_EQ(e.line, 120);
    EXPECT_STREQ(e.product, "TVO");
    EXPECT_EQ(e.evid, 0x1041002cu);
    EXPECT_EQ(std::string(e.text), longtext.substr(0, sizeof e.text - 1));
    EXPECT_EQ(tvo_host_rasevt_get(1, &e), -1);

    tvo_host_rasevt_set_fail(1);
    EXPECT_EQ(rasevt_gethndl_internal(&h), -1);
    EXPECT_EQ(rasevt_log2("f", "g", 1, "TVO", &h, 0, 0, 1, "t"), -1);
    // Still 1: an entry refused while the service fails is not kept.
    EXPECT_EQ(tvo_host_rasevt_count(), 1);
    tvo_host_rasevt_set_fail(0);

    // TVO_RASEVT_KEEP bounds what is kept to the newest entries.
    setenv("TVO_RASEVT_KEEP", "2", 1);
    // The entry from above is still in the log, so four entries meet a limit of 2. Those with 3
    // and 4 remain, and index 0 is the older of them.
    for (uint32_t evid : {2u, 3u, 4u})
        ASSERT_EQ(rasevt_log2("f", "g", 1, "TVO", &h, 0, 0, evid, "t"), 0);
    unsetenv("TVO_RASEVT_KEEP");
    ASSERT_EQ(tvo_host_rasevt_count(), 2);
    ASSERT_EQ(tvo_host_rasevt_get(0, &e), 0);
    EXPECT_EQ(e.evid, 3u);
}

// ---- command runner and reboot -------------------------------------------

TEST_F(Host, CommandRunnerRecordsAndRunsWithoutAShell) {
    char prog[] = "/bin/sh", c[] = "-c", script[] = "exit 3";
    char *const exit3[] = {prog, c, script, nullptr};
    EXPECT_EQ(tvo_infra_system(exit3, 2, 0), 0) << "only recorded";
    tvo_host_infra_set_result(-1);
    EXPECT_EQ(tvo_infra_system(exit3, 2, 0), -1) << "recorded, answering the set result";
    // Once commands are really run, the exit status of the program, 3, replaces the set result of
    // -1.
    tvo_host_infra_set_run(1);
    EXPECT_EQ(tvo_infra_system(exit3, 2, 0), 3);
    // Shell syntax in an argument is passed as it stands.
    char test[] = "/usr/bin/test", a[] = "x;false", eq[] = "=";
    // Compares "x;false" with itself, which is true and exits with 0. A shell would split the
    // words at the semicolon and run false.
    char *const literal[] = {test, a, eq, a, nullptr};
    EXPECT_EQ(tvo_infra_system(literal, 2, 0), 0);
    char missing[] = "/nonexistent/prog";
    char *const none[] = {missing, nullptr};
    EXPECT_EQ(tvo_infra_system(none, 2, 0), -1);
    EXPECT_EQ(tvo_infra_system(nullptr, 2, 0), -1);

    // The three runs of exit3, the comparison and the missing program make five; the call with a
    // null argument list is not recorded.
    ASSERT_EQ(tvo_host_infra_count(), 5);
    char buf[64];
    int argc = 0;
    ASSERT_EQ(tvo_host_infra_get(3, buf, sizeof buf, &argc), 0);
    EXPECT_EQ(argc, 4);
    // The arguments are joined by the byte 0x1f, so one that contains spaces or semicolons stays
    // recognisable.
    EXPECT_STREQ(buf, "/usr/bin/test\x1fx;false\x1f=\x1fx;false");
    // A buffer of 5 holds four characters and the terminator, so the text is cut rather than
    // written past the end.
    ASSERT_EQ(tvo_host_infra_get(0, buf, 5, &argc), 0);
    EXPECT_STREQ(buf, "/bin");
    EXPECT_EQ(tvo_host_infra_get(5, buf, sizeof buf, &argc), -1);
}

TEST_F(Host, RebootIsOnlySimulated) {
    // An assertion rather than an expectation, so the test stops before the first reboot call if
    // the variable is set.
    ASSERT_EQ(std::getenv("TVO_HOST_REBOOT"), nullptr);
    EXPECT_EQ(tvo_host_reboot_last_how(), -1);
    FdCapture err(STDERR_FILENO);
    EXPECT_EQ(tvo_host_reboot(0x01234567), 0);
    // The number is printed without leading zeros, hence seven digits for 0x01234567. take() also
    // puts the real standard error back before the next capture starts.
    EXPECT_EQ(err.take(), "host: reboot(0x1234567) simulated\n");
    EXPECT_EQ(tvo_host_reboot_count(), 1);
    EXPECT_EQ(tvo_host_reboot_last_how(), 0x01234567);

    tvo_host_reboot_set_fail(1);
    FdCapture quiet(STDERR_FILENO);
    errno = 0;
    EXPECT_EQ(tvo_host_reboot(1), -1);
    // Checked before take(), whose own system calls could change errno.
    EXPECT_EQ(errno, EPERM);
    quiet.take();
    // The refused reboot is counted too.
    EXPECT_EQ(tvo_host_reboot_count(), 2);
}

}  // namespace
