// The request dispatcher called the way the message service calls it: the
// reply each message type gets (size, data, cop, the header otherwise as
// received), the test point command's size check and room rule and what it
// leaves in the payload, requests that want no reply, the trace
// configuration notices, and the on-demand data rows with and without a
// handler. The process registers one target and never reaches a broker, so
// the dispatcher's rewritten header is what a sender would be sent.
#include "channel/channel.h"
#include "channel/route_handlers.h"
#include "client/mtrace.h"
#include "platform/be32.h"
#include "platform/debug.h"

#include <ruved/rasc.h>
#include <ruved/tp_client.h>
#include <ruved/tp_cmd.h>
#include <tvo/host_control.h>
#include <tvo/isc_host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using namespace ruved::detail;

namespace {

// The all-null entry ends the list. The strings and records here have static storage, so the
// pointers handed to the library at registration stay valid through every test in the suite.
tp_listblk points[] = {{"port:up", nullptr, "link came up"}, {nullptr, nullptr, nullptr}};
tp_tgtrec target{"disp", "0", 1, "main", 0, 0, ""};
// No action table is given, only the points and the target. The target's id is built as class,
// unit, colon, instance, so "disp", "0" and "main" become the "disp0:main" that TpPayload puts in
// its command block.
tp_regdesc reg{0xFFFFFFFFu, points, nullptr, &target};

// A test point command payload: the first 64 bytes a pattern the library
// must not touch, len as given, the command block.
struct TpPayload {
    // Sized and zeroed before the constructor body runs, so the writes there land inside the
    // buffer and whatever they skip stays zero.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(RASC_TPCMD_SIZE, 0);
    TpPayload(int32_t cmd, int32_t len, int32_t scmd = 0) {
        for (int i = 0; i < 64; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
        // The length travels big-endian and the cast keeps the bit pattern, so -1 is stored as FF
        // FF FF FF and len() reads it back as -1.
        put_be32(&bytes[RASC_TPCMD_LEN_OFF], static_cast<uint32_t>(len));
        tp_cmdblk b{};
        b.tpc_cmd = cmd;
        b.tpc_scmd = scmd;
        std::strcpy(b.tpc_tid, "disp0:main");
        // The command block is copied in host layout, unlike the length. memcpy is used in both
        // directions because a byte offset in the vector promises no alignment for a tp_cmdblk.
        std::memcpy(&bytes[RASC_TPCMD_CMDBLK_OFF], &b, sizeof b);
    }
    int32_t len() const { return static_cast<int32_t>(get_be32(&bytes[RASC_TPCMD_LEN_OFF])); }
    // Reads up to the first NUL, which the zeroed buffer supplies as long as the reply does not
    // fill it.
    std::string text() const { return reinterpret_cast<const char *>(&bytes[RASC_TPCMD_SBUF_OFF]); }
    tp_cmdblk block() const {
        tp_cmdblk b;
        std::memcpy(&b, &bytes[RASC_TPCMD_CMDBLK_OFF], sizeof b);
        return b;
    }
};

// Text records of the library's trace module that contain text.
int traces_of(const std::string &text) {
    // Counts records, not occurrences, and skips any record the host fails to return. Nothing in
    // this suite clears the trace between tests, so a text that can recur has to be counted before
    // and after the call. An empty text would match every record.
    int found = 0;
    const int n = tvo_host_trace_count(kTraceModuleTP);
    for (int i = 0; i < n; ++i) {
        tvo_trace_rec r{};
        if (tvo_host_trace_get(kTraceModuleTP, i, &r) == 0 &&
            std::string(reinterpret_cast<const char *>(r.data)).find(text) != std::string::npos)
            ++found;
    }
    return found;
}
bool traced(const std::string &text) { return traces_of(text) > 0; }

class DispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A socket no broker listens on: the registration is held back.
        const char *tmp = std::getenv("TMPDIR");
        // The last argument replaces a value inherited from the environment, which could otherwise
        // point the suite at a live broker. It is set before the first library call.
        setenv("ISC_SOCKET",
               (std::string(tmp != nullptr ? tmp : "/tmp") + "/dispatch-nobroker/isc.sock").c_str(),
               1);
        tp_init();
        ASSERT_EQ(tp_register(&reg), 0);
    }
    void SetUp() override {
        set_dbg_level(6);
        // Cleared before the disable command below, so a test that expects an exact number of
        // reports starts from zero.
        tvo_host_assert_clear();
        // tp_enabled belongs to the process and outlives a test, so it is switched off through the
        // dispatcher itself, with handle -1 because no reply is wanted. If the assertion below
        // fails, the test body is not run.
        TpPayload off(TP_CMD_DISABLE, RASC_TPCMD_SBUF_SIZE);
        isc_msg_t m = msg(RASC_TY_TP, off.bytes.data(), RASC_TPCMD_SIZE);
        rasc_isc_rreq(nullptr, &m, -1);
        ASSERT_EQ(tp_enabled, 0);
    }
    void TearDown() override {
        // Handlers are process-wide too. TearDown runs even after a fatal assertion in the body,
        // so a stub cannot leak into the next test.
        for (OdRoute r : {OdRoute::DumpRequest, OdRoute::Data, OdRoute::Trace})
            od_set_handler(r, nullptr);
    }
    // The tid, cop and 0x5C byte are non-zero so that a field the dispatcher rewrites can be told
    // from one it keeps: cop goes from 0x77 to 0 in a reply, while tid stays 0x1234. Nothing here
    // checks sz against the real size of data; the caller must keep them in step.
    static isc_msg_t msg(uint32_t ty, void *data, uint32_t sz) {
        isc_msg_t m{ty, 0x1234, 0x77, sz, {0, 0x5C, 0, 0}, data};
        return m;
    }
};

TEST_F(DispatchTest, TestPointCommandComesBackInItsPayload) {
    TpPayload p(TP_CMD_ENABLE, RASC_TPCMD_SBUF_SIZE);
    isc_msg_t m = msg(RASC_TY_TP, p.bytes.data(), RASC_TPCMD_SIZE);
    EXPECT_EQ(rasc_isc_rreq(nullptr, &m, 3), 0);
    EXPECT_EQ(m.sz, static_cast<uint32_t>(RASC_TPCMD_SIZE));
    EXPECT_EQ(m.data, p.bytes.data());
    EXPECT_EQ(m.cop, 0u);
    EXPECT_EQ(m.ty, static_cast<uint32_t>(RASC_TY_TP));
    EXPECT_EQ(m.tid, 0x1234u);
    EXPECT_EQ(p.text(), "Enabled\n");
    // Seven letters and the newline make 8; the terminating NUL is not counted.
    EXPECT_EQ(p.len(), 8);
    EXPECT_EQ(tp_enabled, 1);
    // The pattern runs from 0xA0 to 0xA0 + 63 = 0xDF, so it fits a byte and compares directly with
    // the int.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p.bytes[static_cast<size_t>(i)], 0xA0 + i);
    // The block as the interpreter left it: the target id resolved.
    EXPECT_EQ(p.block().tpc_hndl, target.tgr_handle);
    // The handle and the pad byte are printed in hex with an h suffix, sz in decimal. The literal
    // 16692 is RASC_TPCMD_SIZE, so a change of the payload layout has to be carried into this
    // text.
    EXPECT_TRUE(traced("rasc_isc_rreq send reply reqh=3h sz=16692 pad0=5ch"));
}

TEST_F(DispatchTest, RoomGrantedByLenIsBoundedByTheTextBuffer) {
    struct Case {
        int32_t len;
        // Here -1 stands for "the same as the full reply". A length above the buffer size or below
        // zero is taken as the whole buffer, while 40 is honoured as given.
        int32_t expect;  // the reply length of "show all"
    } cases[] = {{40, 40}, {RASC_TPCMD_SBUF_SIZE + 1, -1}, {-1, -1}, {INT32_MIN, -1}};
    TpPayload full(TP_CMD_SHOW, RASC_TPCMD_SBUF_SIZE, TP_SCMD_ALL);
    isc_msg_t fm = msg(RASC_TY_TP, full.bytes.data(), RASC_TPCMD_SIZE);
    rasc_isc_rreq(nullptr, &fm, 1);
    const int32_t whole = full.len();
    // The reference reply must be longer than 40, or the short case would fit and prove nothing.
    ASSERT_GT(whole, 40);
    ASSERT_EQ(static_cast<size_t>(whole), full.text().size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        TpPayload p(TP_CMD_SHOW, c.len, TP_SCMD_ALL);
        isc_msg_t m = msg(RASC_TY_TP, p.bytes.data(), RASC_TPCMD_SIZE);
        rasc_isc_rreq(nullptr, &m, 1);
        EXPECT_EQ(m.sz, static_cast<uint32_t>(RASC_TPCMD_SIZE));
        // With room for 40 the length comes back as 40, the room granted, although the refusal
        // text is only 20 characters long.
        EXPECT_EQ(p.len(), c.expect < 0 ? whole : c.expect);
        EXPECT_EQ(p.text(), c.expect < 0 ? full.text() : std::string("Not enough show buf\n"));
    }
}

TEST_F(DispatchTest, NoRoomRunsNothingAndIsReportedAsAVerify) {
    // Zero is a real grant of no room, unlike the negative lengths above, which get the full
    // buffer. The command is therefore not run and tp_enabled keeps the 0 that SetUp left.
    TpPayload p(TP_CMD_ENABLE, 0);
    isc_msg_t m = msg(RASC_TY_TP, p.bytes.data(), RASC_TPCMD_SIZE);
    rasc_isc_rreq(nullptr, &m, 1);
    EXPECT_EQ(m.sz, static_cast<uint32_t>(RASC_TPCMD_SIZE));
    EXPECT_EQ(p.len(), 0);
    EXPECT_EQ(tp_enabled, 0);
    // Fatal on purpose: the report read next exists only if the count is right.
    ASSERT_EQ(tvo_host_assert_count(), 1);
    tvo_assert_report r;
    tvo_host_assert_get(0, &r);
    // Only the top byte is compared, so the check does not depend on the lower 24 bits.
    EXPECT_EQ(r.kind_line & 0xFF000000u, kVerifyKind);
}

TEST_F(DispatchTest, SizeMismatchIsAnsweredMinusOneWithoutRunningTheCommand) {
    for (uint32_t sz : {RASC_TPCMD_SIZE - 1u, RASC_TPCMD_SIZE + 1u, 0u}) {
        SCOPED_TRACE(sz);
        TpPayload p(TP_CMD_ENABLE, RASC_TPCMD_SBUF_SIZE);
        // One spare byte backs the case that claims a byte too many. It must come before msg()
        // takes data(), because resizing may move the buffer.
        p.bytes.resize(RASC_TPCMD_SIZE + 1);
        isc_msg_t m = msg(RASC_TY_TP, p.bytes.data(), sz);
        rasc_isc_rreq(nullptr, &m, 2);
        // This is -1 seen through the unsigned sz field.
        EXPECT_EQ(m.sz, 0xFFFFFFFFu);
        EXPECT_EQ(m.data, nullptr);
        EXPECT_EQ(m.cop, 0u);
        EXPECT_EQ(tp_enabled, 0);
        // The length word still holds what the constructor wrote, where a run of the command would
        // have replaced it with 8.
        EXPECT_EQ(p.len(), RASC_TPCMD_SBUF_SIZE);
        EXPECT_TRUE(traced("Err isc sz=" + std::to_string(static_cast<int32_t>(sz)) + " tp u/lib"));
    }
}

TEST_F(DispatchTest, TpCmdCalledDirectly) {
    TpPayload p(TP_CMD_ENABLE, RASC_TPCMD_SBUF_SIZE);
    rasc_msg m{RASC_TY_TP, 1, 0, RASC_TPCMD_SIZE, 0, 0, {}, p.bytes.data()};
    // The reply pointer starts at the message itself, so a call that sets it can be told from one
    // that does not.
    void *reply = &m;
    EXPECT_EQ(tp_cmd(&m, &reply), RASC_TPCMD_SIZE);
    EXPECT_EQ(reply, p.bytes.data());
    m.sz = 10;
    reply = &m;
    EXPECT_EQ(tp_cmd(&m, &reply), -1);
    EXPECT_EQ(reply, &m) << "a refused command leaves the reply pointer alone";
    // The size is made right again so that the null payload is the only reason left for a refusal.
    m.sz = RASC_TPCMD_SIZE;
    m.data = nullptr;
    EXPECT_EQ(tp_cmd(&m, &reply), -1);
    EXPECT_EQ(tp_cmd(nullptr, &reply), -1);
}

TEST_F(DispatchTest, RequestWithoutReplyHandleIsRunButNotAnswered) {
    TpPayload p(TP_CMD_ENABLE, RASC_TPCMD_SBUF_SIZE);
    isc_msg_t m = msg(RASC_TY_TP, p.bytes.data(), RASC_TPCMD_SIZE);
    // Other tests leave "send reply" records behind, so the count must stay equal; testing for
    // absence would fail.
    const int replies = traces_of("send reply");
    EXPECT_EQ(rasc_isc_rreq(nullptr, &m, -1), 0);
    EXPECT_EQ(tp_enabled, 1);
    EXPECT_EQ(p.text(), "Enabled\n");
    EXPECT_EQ(m.cop, 0x77u) << "the header stays as received";
    EXPECT_EQ(traces_of("send reply"), replies);
}

TEST_F(DispatchTest, OtherMessageTypesAnsweredAsRouted) {
    // Larger than the biggest size claimed below, 161, so each non-zero size is backed by real
    // bytes.
    char payload[200] = "payload";
    // No on-demand handler is installed here, so these are the default answers. The 0x102 row
    // wants exactly 160 bytes: 159 and 161 lose the data pointer. sz is 0 in every answer, even
    // when the payload pointer is returned.
    struct Case {
        uint32_t ty;
        uint32_t sz;
        bool with_data;  // reply carries the received payload
    } cases[] = {
        {0x002, 8, true},  {0x105, 8, true},   {0x005, 8, true},    {0x205, 0, true},
        {0x305, 8, true},  {0x405, 8, true},   {0x505, 8, true},    {0x605, 8, true},
        {0x202, 8, true},  {0x102, 160, true}, {0x102, 159, false}, {0x102, 161, false},
        {0x003, 8, false}, {0x103, 8, false},  {0x101, 8, false},   {0x0, 8, false},
        {0x006, 8, false}, {0x008, 8, false},
    };
    for (const Case &c : cases) {
        // Printed in decimal, so a failure for 0x102 shows as 258, the same for all three of its
        // sizes.
        SCOPED_TRACE(c.ty);
        isc_msg_t m = msg(c.ty, payload, c.sz);
        EXPECT_EQ(rasc_isc_rreq(nullptr, &m, 4), 0);
        EXPECT_EQ(m.sz, 0u);
        EXPECT_EQ(m.data, c.with_data ? payload : nullptr);
        EXPECT_EQ(m.cop, 0u);
        EXPECT_EQ(m.ty, c.ty);
    }
    EXPECT_TRUE(traced("rasod_cmd server isc err sz=159 exp=160"));
    EXPECT_EQ(std::string(payload), "payload");
}

TEST_F(DispatchTest, TraceConfigurationNoticesGetTheReceivedHeader) {
    for (int debug : {0, 1}) {
        SCOPED_TRACE(debug);
        const int before = tvo_host_trace_notify_count(debug);
        const int other = tvo_host_trace_notify_count(!debug);
        isc_msg_t m = msg(debug ? RASC_TY_TRCDBG : RASC_TY_TRCCFG, nullptr, 0);
        // A different tid per pass, 0x600 then 0x601, shows that the last notice recorded came
        // from this pass.
        m.tid = 0x600 + static_cast<uint32_t>(debug);
        rasc_isc_rreq(nullptr, &m, 5);
        EXPECT_EQ(tvo_host_trace_notify_count(debug), before + 1);
        EXPECT_EQ(tvo_host_trace_notify_count(!debug), other);
        uint32_t ty = 0, tid = 0;
        ASSERT_EQ(tvo_host_trace_notify_last(debug, &ty, &tid), 0);
        EXPECT_EQ(ty, m.ty);
        EXPECT_EQ(tid, m.tid);
    }
}

// A resource-monitor command payload: big-endian pid and op, the name.
std::vector<uint8_t> rm_payload(int32_t pid, uint32_t op, const char *name) {
    std::vector<uint8_t> p(RASC_RMCMD_SIZE, 0);
    put_be32(&p[RASC_RMCMD_PID_OFF], static_cast<uint32_t>(pid));
    put_be32(&p[RASC_RMCMD_OP_OFF], op);
    // A shorter name is padded by the zeroes already there, a longer one is cut, and one of
    // exactly the field's size leaves no NUL.
    std::memcpy(&p[RASC_RMCMD_NAME_OFF], name,
                std::min<size_t>(std::strlen(name), RASC_RMCMD_NAME_SIZE));
    return p;
}

TEST_F(DispatchTest, ResourceMonitorCommandSwitchesTracingOfItsOwnProcessOnly) {
    const int32_t me = static_cast<int32_t>(getpid());
    // The order matters, since each case starts from the state the one before left: start turns
    // tracing on, the next four must leave it on, stop turns it off, and the last must not turn it
    // on again. The size is 24, a 4-byte pid, a 4-byte op and a 16-byte name, hence "sz=23" for
    // the short case.
    struct Case {
        const char *what;
        int32_t pid;
        uint32_t op;
        uint32_t sz;
        bool with_payload;
        bool on_after;  // tracing state afterwards
        bool answered_with_data;
        const char *trace;
    } cases[] = {
        {"start", me, RASC_RM_START, RASC_RMCMD_SIZE, true, true, true, nullptr},
        {"op 3 changes nothing", me, 3, RASC_RMCMD_SIZE, true, true, true, nullptr},
        {"another process", me + 1, RASC_RM_STOP, RASC_RMCMD_SIZE, true, true, false, "Err pid="},
        {"wrong size", me, RASC_RM_STOP, RASC_RMCMD_SIZE - 1, true, true, false,
         "Err rasc_rm sz=23"},
        {"no payload", me, RASC_RM_STOP, RASC_RMCMD_SIZE, false, true, false, "Err rasc_rm NULL"},
        {"stop", me, RASC_RM_STOP, RASC_RMCMD_SIZE, true, false, true, nullptr},
        {"op 3 while off", me, 3, RASC_RMCMD_SIZE, true, false, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A name that fills its field without a NUL.
        std::vector<uint8_t> p = rm_payload(c.pid, c.op, "dispatch-test-16");
        isc_msg_t m = msg(RASC_TY_RM, c.with_payload ? p.data() : nullptr, c.sz);
        EXPECT_EQ(rasc_isc_rreq(nullptr, &m, 8), 0);
        EXPECT_EQ(m.sz, 0u);
        EXPECT_EQ(m.data, c.answered_with_data ? p.data() : nullptr);
        // Tracing counts as on when mtrace_pid holds this process's own pid.
        EXPECT_EQ(mtrace_pid.load() == me, c.on_after);
        if (c.trace != nullptr) {
            EXPECT_TRUE(traced(c.trace));
        }
    }
}

// The handler each on-demand data row reaches, and what its answer does.
isc_msg_t *handled = nullptr;
bool refuse = false;
bool od_handler_stub(isc_msg_t *m) {
    // Only the pointer is kept, as proof of the call. It refers to a message local to the test
    // loop, so it is compared with null and not followed.
    handled = m;
    return !refuse;
}

TEST_F(DispatchTest, OnDemandRowsReachTheirHandler) {
    char payload[160] = {};
    struct Case {
        OdRoute route;
        uint32_t ty, sz;
        bool reached;
    } cases[] = {
        {OdRoute::DumpRequest, 0x102, 160, true}, {OdRoute::DumpRequest, 0x102, 100, false},
        {OdRoute::Data, 0x202, 12, true},         {OdRoute::Trace, 0x305, 4, true},
        {OdRoute::Trace, 0x605, 4, true},         {OdRoute::Trace, 0x105, 0, true},
        {OdRoute::Trace, 0x002, 8, false},
    };
    for (const Case &c : cases) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(std::to_string(c.ty) + (refused ? " refused" : " accepted"));
            od_set_handler(c.route, od_handler_stub);
            // Reset before each call, or a hit from the previous pass would count as reached.
            handled = nullptr;
            refuse = refused;
            isc_msg_t m = msg(c.ty, payload, c.sz);
            rasc_isc_rreq(nullptr, &m, 6);
            EXPECT_EQ(handled != nullptr, c.reached);
            EXPECT_EQ(m.sz, 0u);
            // A reached handler decides: accepting returns the payload, refusing returns none.
            // Without a handler call, 0x002 still gets its payload back, while the 0x102 request
            // of 100 bytes fails the size check and gets nothing.
            const bool with_data = c.reached ? !refused : c.ty == 0x002;
            EXPECT_EQ(m.data, with_data ? payload : nullptr);
            od_set_handler(c.route, nullptr);
        }
    }
}

// Stands in for the broker's side of a reply: answers reply_rc.
int32_t reply_rc = 0;
int32_t reply_hook(void *, int32_t, isc_msg_t *, int32_t) { return reply_rc; }

// A reply that does not go, or a notice the trace service refuses, changes
// nothing the service sees (the callback answers 0, a notice's reply has no
// data either way), but it is said rather than dropped in silence.
TEST_F(DispatchTest, RepliesAndNoticesThatFailAreSaid) {
    const isc_host_send_hooks_t hooks = {nullptr, reply_hook, nullptr};
    isc_host_set_send_hooks(&hooks);
    const std::string busy = std::to_string(ISC_ERR_BUSY);
    struct Case {
        const char *what;
        uint32_t ty;
        int32_t reply_rc, notice_rc;
        std::string said;  // every case looks for each case's text
    } cases[] = {
        {"all taken", 0x003, 0, 0, ""},
        {"reply refused", 0x003, ISC_ERR_BUSY, 0, "Fail isc_send_reply reqh=9h ty=3h rc=" + busy},
        {"configuration notice refused", RASC_TY_TRCCFG, 0, -4, "Fail trace_config_notify rc=-4"},
        {"debug notice refused", RASC_TY_TRCDBG, 0, -4, "Fail trace_debug_notify rc=-4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> before;
        // Baselines for all texts are taken before the call, because these records accumulate from
        // case to case. The empty text is skipped, as it would match every record.
        for (const Case &o : cases) before.push_back(o.said.empty() ? 0 : traces_of(o.said));
        reply_rc = c.reply_rc;
        tvo_host_trace_set_notify_fail(c.notice_rc);
        isc_msg_t m = msg(c.ty, nullptr, 0);
        EXPECT_EQ(rasc_isc_rreq(nullptr, &m, 9), 0);
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].said.empty()) continue;
            // c refers into the same array, so comparing addresses finds the case being run: its
            // text must appear exactly once more, and the texts of the others not at all.
            EXPECT_EQ(traces_of(cases[i].said) - before[i], &cases[i] == &c ? 1 : 0)
                << cases[i].said;
        }
    }
    // TearDown does not undo the forced failure or the hooks, so both are reset here. The loop
    // uses only non-fatal checks, so a failed one still gets this far.
    tvo_host_trace_set_notify_fail(0);
    isc_host_set_send_hooks(nullptr);
}

TEST_F(DispatchTest, NullMessageIsTracedAndDropped) {
    // At level 0 the record must still appear. With no header to read, the type is printed as
    // ffffffffh and cop as 0; the context is just a recognisable value that shows up as 42h.
    set_dbg_level(0);
    EXPECT_EQ(rasc_isc_rreq(reinterpret_cast<void *>(0x42), nullptr, 7), 0);
    set_dbg_level(6);
    EXPECT_TRUE(traced("rasc_isc_rreq U ty=ffffffffh cop=0h ctxt=42h reqh=7h"));
}

}  // namespace
