// The report printers called directly: styles, placeholders, address lines,
// the room checks of the row printers and the reserve rule's boundaries.
#include "cmd_test_base.h"

#include <cstdarg>

namespace cmdtest {
namespace {

// Calls the report printers on buffers of chosen size and compares the text and the returned
// length. The print helper fills the buffer with a marker byte, runs the printer, keeps its result
// in rc and hands back the text up to the first NUL, so a check of rc belongs right after its own
// print. Expected strings spell out the exact column widths, so a change of layout shows up in
// several tests at once.
tp_listblk three_points[] = {{"p1", "TP:verify", nullptr},
                             {"p2", nullptr, nullptr},
                             {"p3", "", nullptr},
                             {nullptr, nullptr, nullptr}};
tp_actblk two_actions[] = {{"TP:verify", noop_action}, {"APP:x", noop_action}, {nullptr, nullptr}};

// Builds expected lines that contain addresses, which can differ from run to run; the same %p
// conversion gives them the printers' form. Text beyond 511 characters would be cut.
std::string fmt(const char *f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

class Printers : public CommandTest {
protected:
    // Calls a printer on a buffer of room bytes plus guard bytes.
    template <typename F>
    std::string print(uint32_t room, F &&printer) {
        // The filler is not NUL, so a printer that writes nothing yields a room full of 0x5a,
        // while one that writes an empty string yields "".
        std::vector<char> buf(room + 16, '\x5a');
        rc = printer(buf.data(), room);
        for (size_t i = room; i < buf.size(); ++i)
            if (buf[i] != '\x5a') {
                ADD_FAILURE() << "written past the room at " << i;
                break;
            }
        // The search ends at the room, so text without a NUL comes back whole and no guard bytes
        // are mixed in.
        return std::string(buf.begin(), std::find(buf.begin(), buf.begin() + room, '\0'));
    }
    tp_tpdir *points_dir() {
        file_target(kH1, "abc");
        file_points(kH1, three_points);
        return tp_root.tpr_tpdirs;
    }
};

TEST_F(Printers, ListEntryRoomAndPlaceholders) {
    const tp_listblk e{"p1", "TP:verify", "d"};
    // With 64 bytes the row form writes nothing, not even a NUL, and returns the room.
    EXPECT_EQ(print(64, [&](char *b,
                            uint32_t n) { return tp_listblk_show(b, n, kH1, &e, TP_STYPE_ROW); }),
              std::string(64, '\x5a'));
    EXPECT_EQ(rc, 64);
    // One byte more passes the room check, and the result is now the text length, 15 + 2 = 17.
    EXPECT_EQ(
        print(65, [](char *b,
                     uint32_t n) { return tp_listblk_show(b, n, kH1, nullptr, TP_STYPE_ROW); }),
        "[no list block]\n\n");
    EXPECT_EQ(rc, 17);
    // When the notice is printed the result is the room, 65, and not the notice's own 20
    // characters, which is how a caller can tell that the report did not fit.
    EXPECT_EQ(print(65, [&](char *b,
                            uint32_t n) { return tp_listblk_show(b, n, kH1, &e, TP_STYPE_FULL); }),
              "Not enough show buf\n");
    EXPECT_EQ(rc, 65);
    // This style has no output for an existing entry: the buffer gets an empty string and the
    // result is 0. A missing entry still gets its indented placeholder.
    EXPECT_EQ(print(200, [&](char *b,
                             uint32_t n) { return tp_listblk_show(b, n, kH1, &e, TP_STYPE_LONG); }),
              "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(
        print(200, [](char *b,
                      uint32_t n) { return tp_listblk_show(b, n, kH1, nullptr, TP_STYPE_LONG); }),
        "   [no list block]\n\n");
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(
        print(200, [](char *b,
                      uint32_t n) { return tp_listblk_show(b, n, kH1, nullptr, TP_STYPE_HEADER); }),
        "Target          Test Point ID             Default Action  Description\n");
}

TEST_F(Printers, ListEntryRowPadsButNeverCutsTheId) {
    file_target(kH1, "a-very-long-target-name");
    // The id has 31 characters against a column of 25, so it pushes the default action to the
    // right; the target name is cut to its 15.
    const tp_listblk e{"abcdefghijklmnopqrstuvwxyz:0123", nullptr, nullptr};
    EXPECT_EQ(print(200, [&](char *b,
                             uint32_t n) { return tp_listblk_show(b, n, kH1, &e, TP_STYPE_ROW); }),
              "a-very-long-tar abcdefghijklmnopqrstuvwxyz:0123 <null>         \n");
}

TEST_F(Printers, PointDirectoryRowsAndAddressLine) {
    tp_tpdir *d = points_dir();
    // A null default action prints as a placeholder, an empty one as 15 blanks.
    EXPECT_EQ(
        print(500, [&](char *b, uint32_t n) { return tp_tpdir_show(b, n, kH1, d, TP_STYPE_ROW); }),
        "abc             p1                        TP:verify      \n"
        "abc             p2                        <null>         \n"
        "abc             p3                                       \n");
    // The target appears as the pointer tp_target_find returns, not by name, and the handle is
    // widened to pointer size for %p.
    const std::string address =
        fmt("Test Point List address %p, list address %p, handle %p, target %p\n",
            static_cast<void *>(d), static_cast<void *>(d->tpd_tplist),
            reinterpret_cast<void *>(uintptr_t{kH1}),
            static_cast<const void *>(tp_target_find(kH1, nullptr)));
    EXPECT_EQ(
        print(500, [&](char *b, uint32_t n) { return tp_tpdir_show(b, n, kH1, d, TP_STYPE_FULL); }),
        address);
    EXPECT_EQ(print(500, [&](char *b,
                             uint32_t n) { return tp_tpdir_show(b, n, kH1, d, TP_STYPE_HEADER); }),
              "Test Point List\n");
}

TEST_F(Printers, PointDirectoryChecks) {
    tp_tpdir *d = points_dir();
    clear_asserts();
    // The directory belongs to kH1 but kH2 is passed: the mismatch is reported and the rows are
    // printed all the same.
    const std::string rows =
        print(500, [&](char *b, uint32_t n) { return tp_tpdir_show(b, n, kH2, d, TP_STYPE_ROW); });
    expect_asserted("handle == tpdir->tpd_handle");
    EXPECT_EQ(rc, static_cast<int32_t>(rows.size()));
    EXPECT_EQ(rows.substr(0, 3), "abc") << "printed after the report";
    clear_asserts();
    EXPECT_EQ(
        print(500,
              [](char *b, uint32_t n) { return tp_tpdir_show(b, n, kH1, nullptr, TP_STYPE_ROW); }),
        "");
    EXPECT_EQ(rc, 0);
    expect_asserted("tpdir && tpdir->tpd_tplist");
}

TEST_F(Printers, ActionDirectoryForms) {
    file_target(kH1, "abc");
    tp_tpdir *d = file_actions(kH1, two_actions);
    void *fn = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(&noop_action));
    // Unlike the point directory, the full form lists its entries after the address line and gives
    // the target by name.
    EXPECT_EQ(print(500, [&](char *b,
                             uint32_t n) { return tp_actdir_show(b, n, kH1, d, TP_STYPE_FULL); }),
              fmt("Action List address %p, list address %p, handle %p, target abc\n",
                  static_cast<void *>(d), static_cast<void *>(two_actions),
                  reinterpret_cast<void *>(uintptr_t{kH1})) +
                  fmt("target: abc  actid: TP:verify  address: %p\n", fn) +
                  fmt("target: abc  actid: APP:x  address: %p\n", fn));
    // The name abc appears although TP_HNDL_ALL is passed, so it follows the directory's own
    // handle.
    EXPECT_EQ(
        print(500, [&](char *b,
                       uint32_t n) { return tp_actdir_show(b, n, TP_HNDL_ALL, d, TP_STYPE_ROW); }),
        "abc             TP:verify      \nabc             APP:x          \n");
    EXPECT_EQ(
        print(500, [](char *b,
                      uint32_t n) { return tp_actblk_show(b, n, kH1, nullptr, TP_STYPE_LONG); }),
        "   [no action block]\n\n");
    clear_asserts();
    EXPECT_EQ(
        print(500,
              [](char *b, uint32_t n) { return tp_actdir_show(b, n, kH1, nullptr, TP_STYPE_ROW); }),
        "");
    expect_asserted("tpdir && tpdir->tpd_actlist");
}

TEST_F(Printers, TargetListWithoutTargets) {
    EXPECT_EQ(
        print(100,
              [](char *b, uint32_t n) { return tp_targetdir_show(b, n, nullptr, TP_STYPE_FULL); }),
        "\nTarget List\nHandle   TargetID\n");
    EXPECT_EQ(rc, 31);
    EXPECT_EQ(
        print(100, [](char *b, uint32_t n) { return tp_targetdir_show(b, n, "x", TP_STYPE_ROW); }),
        "");
}

TEST_F(Printers, CommandBlockForms) {
    Cmd c(TP_CMD_ACTIVATE, kH1);
    c.tpid("port:up").dcr(1, 2, -1);
    // The flags column is decimal: 0x25 is 2 * 16 + 5 = 37.
    c.b.tpc_flags = 0x25;
    EXPECT_EQ(
        print(300, [&](char *b, uint32_t n) { return tp_cmdblk_show(b, n, &c.b, TP_STYPE_ROW); }),
        " 1  0x10000001 port:up         <null>            1   2  -1    37 0\n    Opt args:\n");
    c.args("a b", 2);
    EXPECT_EQ(
        print(300, [&](char *b, uint32_t n) { return tp_cmdblk_show(b, n, &c.b, TP_STYPE_FULL); }),
        "Cmd Handle   Test Point ID   Action ID       Del Cnt Rpt flags Argc\n"
        " 1  0x10000001 port:up         <null>            1   2  -1    37 2\n    Opt args: a b\n");
    EXPECT_EQ(
        print(300, [&](char *b, uint32_t n) { return tp_cmdblk_show(b, n, &c.b, TP_STYPE_LONG); }),
        " a b\n");
    EXPECT_EQ(
        print(300, [](char *b, uint32_t n) { return tp_cmdblk_show(b, n, nullptr, TP_STYPE_ROW); }),
        "[no action block]\n\n");
}

TEST_F(Printers, CommandBlockFieldsWithoutNulStayWithinTheirFields) {
    tp_cmdblk b;
    std::memset(&b, 'x', sizeof b);
    // The fill would make the count 0x78787878, so it gets a small value again; the text fields
    // stay without a NUL.
    b.tpc_argc = 1;
    const std::string out =
        print(400, [&](char *p, uint32_t n) { return tp_cmdblk_show(p, n, &b, TP_STYPE_ROW); });
    // Each id is cut at its column width of 15, and the arguments at the 64 bytes of their buffer.
    EXPECT_NE(out.find(std::string(15, 'x') + " " + std::string(15, 'x')), std::string::npos)
        << out;
    EXPECT_NE(out.find("Opt args: " + std::string(64, 'x') + "\n"), std::string::npos) << out;
}

TEST_F(Printers, RequestForms) {
    std::vector<const char *> args = {"a", "b"};
    tp_actparms ap{};
    ruved::detail::copy_id(ap.ap_id, "p1");
    ap.ap_handle = kH1;
    ap.ap_delay = ap.ap_rdelay = 1;
    // The current count 2 and the requested count 3 differ, so the triples 1,2,0 and 1,3,0 show
    // which field feeds which half of the line.
    ap.ap_count = 2;
    ap.ap_rcount = 3;
    EXPECT_EQ(print(300, [&](char *b,
                             uint32_t n) { return tp_actparms_show(b, n, &ap, TP_STYPE_HEADER); }),
              "");
    EXPECT_EQ(rc, 0);
    ap.ap_argc = 2;
    // The request only points at the vector's storage, so args must stay alive and keep its size
    // while ap is printed.
    ap.ap_argv = const_cast<char **>(args.data());
    EXPECT_EQ(print(300, [&](char *b,
                             uint32_t n) { return tp_actparms_show(b, n, &ap, TP_STYPE_HEADER); }),
              " \"a\" \"b\"\n");
    EXPECT_EQ(
        print(300, [&](char *b, uint32_t n) { return tp_actparms_show(b, n, &ap, TP_STYPE_LONG); }),
        "tpid: p1  actid: <null>  target: <null>  handle: 0x10000001\n"
        "     current d,c,r: 1,2,0  request d,c,r: 1,3,0\n"
        "     argc: 2  args: \"a\" \"b\"\n");
    EXPECT_EQ(print(300, [](char *b,
                            uint32_t n) { return tp_actparms_show(b, n, nullptr, TP_STYPE_LONG); }),
              "   [no parms block]\n\n");
}

TEST_F(Printers, ArgumentVector) {
    std::vector<char *> argv = {const_cast<char *>("x"), nullptr, const_cast<char *>("y z")};
    clear_asserts();
    // The null in the middle is reported and skipped, and the argument after it is still printed.
    EXPECT_EQ(print(100, [&](char *b, uint32_t n) { return tp_argv_show(b, n, 3, argv.data()); }),
              " \"x\" \"y z\"");
    expect_asserted("argv[i]");
    EXPECT_EQ(print(100, [&](char *b, uint32_t n) { return tp_argv_show(b, n, 0, argv.data()); }),
              "");
    EXPECT_EQ(print(100, [&](char *b, uint32_t n) { return tp_argv_show(b, n, -1, argv.data()); }),
              "");
}

TEST_F(Printers, EmptyIndexWithHits) {
    // The last argument, 1, adds the hit column in front of the list heading; the 0 below leaves
    // it out. The title says "all" for TP_HNDL_ALL and uses a placeholder for a handle with no
    // target filed.
    EXPECT_EQ(
        print(300, [](char *b,
                      uint32_t n) { return tp_index_show(b, n, TP_HNDL_ALL, TP_STYPE_FULL, 1); }),
        "\nRun-time Index - Target all\nHit/Trig   "
        "Target          Test Point ID             Default Action  Description\n");
    EXPECT_EQ(print(300, [](char *b,
                            uint32_t n) { return tp_index_show(b, n, kH1, TP_STYPE_HEADER, 0); }),
              "\nRun-time Index - Target <unknown>\n"
              "Target          Test Point ID             Default Action  Description\n");
}

TEST_F(Printers, WaitListInShortFormStopsAtARequestThatPrintsNothing) {
    Cmd older(TP_CMD_ACTIVATE, kH1);
    run(older.tpid("old").args("1", 1).dcr(0, 1, 0));
    run(Cmd(TP_CMD_ACTIVATE, kH1).tpid("new").dcr(0, 1, 0));
    // The short form prints arguments alone, so "new" gives length 0 and the walk ends there,
    // before "old" and its "1".
    EXPECT_EQ(print(300, [](char *b, uint32_t n) { return tp_parms_show(b, n, TP_STYPE_ROW); }),
              "");
    EXPECT_EQ(rc, 0);
    // The newest request is first; the older one's argument is never reached.
    run(Cmd(TP_CMD_ACTIVATE, kH1).tpid("new").args("2", 1).dcr(0, 1, 0));
    // Both lines appear, so the request for "new" without arguments no longer stands between the
    // two; it would have ended the walk after "2".
    EXPECT_EQ(print(300, [](char *b, uint32_t n) { return tp_parms_show(b, n, TP_STYPE_ROW); }),
              " \"2\"\n \"1\"\n");
}

// The reserve rule at its two edges: under 32 bytes nothing is written; at
// exactly 32 nothing fits and the notice stands alone.
TEST_F(Printers, ReserveRuleEdges) {
    using Printer = std::function<int32_t(char *, uint32_t)>;
    const std::vector<Printer> printers = {
        [](char *b, uint32_t n) { return tp_targetdir_show(b, n, nullptr, TP_STYPE_FULL); },
        [](char *b, uint32_t n) { return tp_cmdblk_show(b, n, nullptr, TP_STYPE_ROW); },
        [](char *b, uint32_t n) { return tp_actparms_show(b, n, nullptr, TP_STYPE_ROW); },
        [](char *b, uint32_t n) { return tp_index_show(b, n, TP_HNDL_ALL, TP_STYPE_FULL, 1); },
        [](char *b, uint32_t n) { return tp_parms_show(b, n, TP_STYPE_FULL); },
        [](char *b, uint32_t n) { return tp_parms_active_show(b, n, TP_STYPE_FULL); },
    };
    for (size_t i = 0; i < printers.size(); ++i) {
        SCOPED_TRACE(i);
        // At 31 the buffer keeps its filler and the room is returned; at 32 the notice, 20
        // characters and a NUL, fits into the reserved bytes.
        EXPECT_EQ(print(31, printers[i]), std::string(31, '\x5a'));
        EXPECT_EQ(rc, 31);
        EXPECT_EQ(print(32, printers[i]), "Not enough show buf\n");
        EXPECT_EQ(rc, 32);
    }
}

}  // namespace
}  // namespace cmdtest
