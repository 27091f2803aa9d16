// Who may use the host message bus: a member of the broker's group by a
// supplementary group gets in through a socket whose mode follows the group,
// and a client talks only to a broker of its own uid, root or a uid it names,
// in a directory of one of those. Tests that need other users run as root
// and switch identity in a child; elsewhere they are skipped.
#include "bus_support.h"
#include "programs.h"
#include "tool_json.h"

#include <grp.h>
#include <sys/stat.h>

#ifndef ISCD_PROGRAM
#error "the iscd path must be given"
#endif

using namespace bustest;

namespace {

// Identities no account on the machine is expected to use.
constexpr uid_t kUser = 54322;
constexpr gid_t kGroup = 54321, kOtherGroup = 54323;

// Becomes kUser with primary group kOtherGroup and the supplementary
// groups given; false when the switch failed.
bool become_user(std::vector<gid_t> groups) {
    return setgroups(groups.size(), groups.data()) == 0 && setgid(kOtherGroup) == 0 &&
           setuid(kUser) == 0;
}

// Runs fn in a child with its standard error in a file; the exit code and
// what it printed there.
std::pair<int, std::string> run_capturing_stderr(const std::function<int()> &fn) {
    std::FILE *err = std::tmpfile();
    const int rc = run_child([&] {
        dup2(fileno(err), 2);
        return fn();
    });
    std::string text;
    std::rewind(err);
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) text.append(buf, n);
    std::fclose(err);
    return {rc, text};
}

#define REQUIRE_ROOT()                                                          \
    do {                                                                        \
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users"; \
    } while (0)

TEST(BusAccess, AMemberByASupplementaryGroupGetsIn) {
    REQUIRE_ROOT();
    // A umask that would shut the group out if the broker left the mode to it.
    Broker broker({static_cast<int>(kGroup), 0, 0}, [] { umask(022); });
    ASSERT_EQ(chmod(broker.dir().c_str(), 0711), 0);
    broker.start();
    struct stat sock, dir;
    ASSERT_EQ(lstat(broker.path().c_str(), &sock), 0);
    ASSERT_EQ(lstat((broker.dir() + "/isc").c_str(), &dir), 0);
    EXPECT_EQ(sock.st_mode & 0777, 0660u);
    EXPECT_EQ(sock.st_gid, kGroup);
    EXPECT_EQ(dir.st_mode & 0777, 0750u);
    EXPECT_EQ(dir.st_gid, kGroup);

    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(become_user({kGroup}));
                  const int32_t h = join_bus("member");
                  CHILD_CHECK(h >= 0);
                  const isc_subent_t e{0x33, 0, 0, 0};
                  CHILD_CHECK(isc_subscribe(h, 1, &e) == 0);
                  isc_subinfo_t s;
                  CHILD_CHECK(isc_list_subscribers(0x33, &s, 1) == 1);
                  return 0;
              }),
              0);
    EXPECT_EQ(run_child([] {
                  CHILD_CHECK(become_user({}));
                  return -join_bus("outsider");
              }),
              -ISC_ERR_NOBROKER);
}

TEST(BusAccess, ADirectoryTheBrokerCannotGiveItsGroupIsRemovedAgain) {
    REQUIRE_ROOT();
    Broker place;  // only for its private directory
    ASSERT_EQ(chown(place.dir().c_str(), kUser, kOtherGroup), 0);
    const std::string dir = place.dir() + "/isc";
    EXPECT_EQ(run_child([&] {
                  CHILD_CHECK(become_user({}));
                  const isc_broker_opts_t opts{static_cast<int>(kGroup), 0, 0};
                  CHILD_CHECK(isc_broker_start_opts((dir + "/isc.sock").c_str(), &opts) == nullptr);
                  CHILD_CHECK(errno == EPERM);
                  return 0;
              }),
              0);
    struct stat st;
    EXPECT_NE(lstat(dir.c_str(), &st), 0) << "the broker left its directory behind";
}

TEST(BusAccess, AClientTrustsOnlyItsOwnRootsOrANamedBrokerUid) {
    REQUIRE_ROOT();
    const std::string uid = std::to_string(kUser);

    // A broker of another user, in the directory it made.
    Broker theirs({-1, 0, 0}, [] {
        if (!become_user({})) _exit(90);
    });
    ASSERT_EQ(chown(theirs.dir().c_str(), kUser, kOtherGroup), 0);
    theirs.start();
    auto [rc, err] = run_capturing_stderr([] { return -join_bus("wary"); });
    EXPECT_EQ(rc, -ISC_ERR_NOBROKER);
    EXPECT_NE(err.find(theirs.dir() + "/isc belongs to uid " + uid), std::string::npos) << err;
    EXPECT_EQ(run_child([&] {
                  setenv("ISC_BROKER_UID", uid.c_str(), 1);
                  return join_bus("trusting") >= 0 ? 0 : 1;
              }),
              0);
    theirs.stop();

    // Someone else's socket in a directory everyone may write, as /tmp.
    const std::string shared = theirs.dir() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string squat = shared + "/isc.sock";
    Pipe listening;
    const pid_t squatter = spawn([&] {
        CHILD_CHECK(become_user({}));
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", squat.c_str());
        CHILD_CHECK(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                    listen(fd, 8) == 0);
        listening.put(1);
        pause();
        return 0;
    });
    int up;
    ASSERT_TRUE(listening.get(&up));
    setenv("ISC_SOCKET", squat.c_str(), 1);
    std::tie(rc, err) = run_capturing_stderr([] { return -join_bus("wary"); });
    setenv("ISC_SOCKET", theirs.path().c_str(), 1);
    stop_peer(squatter);
    EXPECT_EQ(rc, -ISC_ERR_NOBROKER);
    EXPECT_NE(err.find("its broker belongs to uid " + uid), std::string::npos) << err;
    unlink(squat.c_str());
    rmdir(shared.c_str());
}

std::pair<int, std::string> run_iscd(const std::string &args) {
    std::FILE *p = popen((std::string(ISCD_PROGRAM) + " " + args + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(BusAccess, IscdRefusesAnEmptyPathAndNamesTheOwnerOfAForeignDirectory) {
    auto [rc, out] = run_iscd("--socket ''");
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("--socket needs a path"), std::string::npos) << out;

    REQUIRE_ROOT();
    Broker place;
    const std::string dir = place.dir() + "/isc";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), kUser, kOtherGroup), 0);
    std::tie(rc, out) = run_iscd("--socket " + place.path());
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find(dir + " belongs to uid " + std::to_string(kUser)), std::string::npos) << out;
    rmdir(dir.c_str());
}

// A group iscd cannot give its socket to is refused before anything is
// made, saying why; a group number beyond a group id is a usage error.
TEST(BusAccess, IscdRefusesAGroupItCannotGiveTheSocketTo) {
    auto [rc, out] = run_iscd("--group 4294967297 --socket /nonexistent/isc.sock");
    EXPECT_EQ(rc, 2);
    EXPECT_NE(out.find("--group takes a number from 0 to 2147483647, not '4294967297'"),
              std::string::npos)
        << out;

    REQUIRE_ROOT();
    Broker place;
    ASSERT_EQ(chmod(place.dir().c_str(), 0777), 0);
    std::tie(rc, out) = run_capturing_stderr([&] {
        if (!become_user({})) return 99;
        execl(ISCD_PROGRAM, ISCD_PROGRAM, "--group", std::to_string(kGroup).c_str(), "--socket",
              place.path().c_str(), static_cast<char *>(nullptr));
        return 98;
    });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(
        out.find("iscd: --group " + std::to_string(kGroup) + ": this process is not in that group"),
        std::string::npos)
        << out;
    struct stat st;
    EXPECT_NE(lstat((place.dir() + "/isc").c_str(), &st), 0) << "iscd left its directory behind";
}

// With --stats, standard output is the counters' JSON document and nothing
// else, or the error document; the line saying where it listens is on
// standard error.
TEST(BusAccess, IscdStatsAreOneJsonDocument) {
    Broker place;
    int out = -1, err = -1;
    const pid_t pid = launch({ISCD_PROGRAM, "--socket", place.path(), "--stats"}, &out, &err);
    EXPECT_EQ(line_of(err, 30), "iscd: listening on " + place.path());
    kill(pid, SIGTERM);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(wait_child(pid, 30), 0);
    close(out);
    close(err);
    const tooltest::json j = tooltest::one_document(text);
    EXPECT_EQ(j["refused"], 0);
    EXPECT_TRUE(j["frames"].is_number()) << text;

    // A mistake on the command line is that document too, wherever --stats stands.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--stats", "--budget", "0"}, {"stray", "--stats"}}) {
        std::vector<std::string> argv{ISCD_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        const Ran bad = run_program(argv);
        EXPECT_EQ(bad.status, 2) << bad.err;
        EXPECT_EQ(tooltest::one_document(bad.out)["exit"], 2) << bad.out;
    }
}

}  // namespace
