// End to end: the iscd daemon, a daemon registered through the library with
// its own service thread, and an operator's process, each a program of its
// own. The operator finds the target in the broker's listing, reaches it by
// its target handle and gets the channel's answer; once the target is gone
// the same request finds no peer; iscd stops cleanly on SIGTERM and removes
// its socket.
#include "../channel/bus_support.h"

#include <sys/stat.h>

using namespace bustest;

namespace {

constexpr uint32_t kOid = 0x10000321;

// Starts program with args (through the emulator of a cross build, its
// words joined by '|'), its standard output readable through *out.
pid_t launch(std::vector<std::string> args, int *out) {
#ifdef EMULATOR
    std::vector<std::string> emu;
    for (std::string rest = EMULATOR;;) {
        const size_t sep = rest.find('|');
        emu.push_back(rest.substr(0, sep));
        if (sep == std::string::npos) break;
        rest = rest.substr(sep + 1);
    }
    args.insert(args.begin(), emu.begin(), emu.end());
#endif
    int p[2];
    if (pipe(p) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    *out = p[0];
    return pid;
}

// Reads a line from fd within limit seconds.
std::string line_of(int fd, double limit = 60) {
    std::string s;
    char c;
    const double end = now_s() + limit;
    while (now_s() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        s += c;
    }
    return s;
}

TEST(EndToEnd, OperatorReachesADaemonThroughIscd) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string sock = dir + "/isc/isc.sock";
    setenv("ISC_SOCKET", sock.c_str(), 1);

    int iscd_out, target_out;
    pid_t iscd = launch({ISCD_PATH, "--socket", sock, "--stats"}, &iscd_out);
    ASSERT_GT(iscd, 0);
    EXPECT_EQ(line_of(iscd_out), "iscd: listening on " + sock);
    pid_t target = launch({TARGET_PATH, std::to_string(kOid)}, &target_out);
    ASSERT_EQ(line_of(target_out), "ready");

    ASSERT_GE(join_bus("operator"), 0);
    isc_subinfo_t subs[4];
    ASSERT_EQ(isc_list_subscribers(1, subs, 4), 1);
    EXPECT_EQ(subs[0].pid, target);
    EXPECT_EQ(subs[0].id1, kOid);

    char payload[64] = "show";
    char reply[16];
    isc_msg_t msg{1, 9, 3, sizeof payload, {}, payload};
    isc_msg_t rp{0, 0, 3, sizeof reply, {}, reply};
    isc_reqopt_t opt{30, kOid, &rp};
    EXPECT_EQ(isc_send_request(detail::g_isch, &msg, &opt), 0);
    EXPECT_EQ(rp.sz, 0u);
    EXPECT_EQ(rp.cop, 0u);
    EXPECT_EQ(rp.tid, 9u);

    kill(target, SIGKILL);
    EXPECT_EQ(wait_child(target), 1000 + SIGKILL);
    EXPECT_EQ(isc_send_request(detail::g_isch, &msg, &opt), ISC_ERR_NOPEER);

    kill(iscd, SIGTERM);
    EXPECT_EQ(wait_child(iscd), 0);
    EXPECT_NE(line_of(iscd_out).find("\"refused\": 0"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(sock.c_str(), &st), 0) << "iscd left its socket";
    close(iscd_out);
    close(target_out);
    rmdir((dir + "/isc").c_str());
    rmdir(dir.c_str());
}

}  // namespace
