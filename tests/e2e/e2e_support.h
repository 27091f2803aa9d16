// What the end-to-end and fault tests share besides starting programs
// (programs.h): a bus of a test's own, that bus with the sample daemon on
// it, tools run to the
// end with their output and error apart, raw requests sent from a fresh bus
// client in a child process, and the trace files the host trace service
// writes.
#pragma once

#include "../channel/bus_support.h"
#include "programs.h"
#include "temp_dir.h"

#include <ruved/rasc.h>
#include <tvo/host_control.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using namespace bustest;

inline std::string all_of(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

struct ToolRun {
    int status;
    std::string out, err;
    double seconds;
};

// Runs a program's words to the end (at most two minutes).
inline ToolRun run_tool(const std::vector<std::string> &words) {
    int out, err;
    const double start = now_s();
    const pid_t pid = launch(words, &out, &err);
    // Both pipes are small; read them while the tool runs.
    std::string o, e;
    for (bool open_o = true, open_e = true; open_o || open_e;) {
        pollfd p[2] = {{open_o ? out : -1, POLLIN, 0}, {open_e ? err : -1, POLLIN, 0}};
        if (poll(p, 2, 1000) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? o : e).append(buf, static_cast<size_t>(n));
            else
                (i == 0 ? open_o : open_e) = false;
        }
    }
    close(out);
    close(err);
    const int status = wait_child(pid);
    return {status, o, e, now_s() - start};
}

#ifdef TPCMD_PATH
// Runs tpcmd with args to the end.
inline ToolRun tpcmd(const std::vector<std::string> &args) {
    std::vector<std::string> words{TPCMD_PATH};
    words.insert(words.end(), args.begin(), args.end());
    return run_tool(words);
}
#endif

inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A number from a JSON text: the first "key": N after the first occurrence
// of after.
inline long json_number(const std::string &json, const std::string &after, const std::string &key) {
    const size_t from = json.find(after);
    if (from == std::string::npos) return -1;
    std::smatch m;
    const std::string rest = json.substr(from);
    if (!std::regex_search(rest, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
    return std::stol(m[1]);
}

#ifdef ISCD_PATH
// A bus of a test's own: a fresh folder (removed at the end with whatever
// was left in it) holding the socket that ISC_SOCKET names for the test and
// every program it starts, and iscd on that socket while started.
class TestBus {
public:
    explicit TestBus(const std::string &name)
        : folder_(name), sock_(folder_.path() + "/isc/isc.sock") {
        EXPECT_FALSE(folder_.path().empty()) << "no folder for the bus";
        setenv("ISC_SOCKET", sock_.c_str(), 1);
    }
    ~TestBus() { kill(); }
    TestBus(const TestBus &) = delete;
    TestBus &operator=(const TestBus &) = delete;

    const std::string &dir() const { return folder_.path(); }
    const std::string &sock() const { return sock_; }
    bool running() const { return pid_ > 0; }

    // Starts iscd and waits for its listening line; with stats it prints
    // its counters when it stops.
    void start(bool stats = false) {
        ASSERT_FALSE(running()) << "iscd runs already";
        std::vector<std::string> words{ISCD_PATH, "--socket", sock_};
        if (stats) words.push_back("--stats");
        stats_ = stats;
        pid_ = launch(words, &out_, &out_);
        ASSERT_GT(pid_, 0);
        ASSERT_EQ(line_of(out_), "iscd: listening on " + sock_);
    }
    // Stops iscd with SIGTERM: it must exit 0 and remove its socket, and
    // with stats have refused no frame. Returns the counters it printed
    // (JSON), empty without stats or when it was not running.
    std::string stop() {
        if (!running()) return "";
        ::kill(pid_, SIGTERM);
        EXPECT_EQ(wait_child(pid_), 0);
        pid_ = -1;
        const std::string said = all_of(out_);
        struct stat st;
        EXPECT_NE(stat(sock_.c_str(), &st), 0) << "iscd left its socket";
        if (!stats_) return "";
        EXPECT_TRUE(has(said, "\"refused\": 0")) << said;
        return said;
    }
    // SIGKILL: iscd dies as a crash would leave it, socket and all.
    void kill() {
        if (!running()) return;
        ::kill(pid_, SIGKILL);
        EXPECT_EQ(wait_child(pid_), 1000 + SIGKILL);
        close(out_);
        pid_ = -1;
    }

private:
    testsupport::TempDir folder_;
    std::string sock_;
    bool stats_ = false;
    pid_t pid_ = -1;
    int out_ = -1;
};
#endif

#if defined(ISCD_PATH) && defined(TPDEMO_PATH)
// A bus of the test's own (its folder also the trace directory) and the
// sample daemon tpdemo on it; both stopped at the end.
class DaemonOnBus : public ::testing::Test {
protected:
    DaemonOnBus() { setenv("TVO_TRACE_DIR", dir.c_str(), 1); }
    void SetUp() override {
        start_bus();
        start_daemon();
    }
    void start_bus() { bus.start(true); }
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            wait_child(daemon);
            close(daemon_out);
        }
        stop_bus();
    }
    void start_daemon() {
        launch_daemon();
        await_ready();
    }
    void launch_daemon() {
        daemon = launch({TPDEMO_PATH, "--quiet", "--interval", "20"}, &daemon_out);
        ASSERT_GT(daemon, 0);
    }
    // Reads the daemon's output up to its ready line.
    void await_ready() {
        std::string line;
        while ((line = line_of(daemon_out)).find("ready") == std::string::npos)
            ASSERT_FALSE(line.empty()) << "tpdemo did not start";
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            line, m, std::regex("target portmgr0:main ready, handle (0x[0-9a-f]+), pid")))
            << line;
        handle_text = m[1];
        handle = static_cast<uint32_t>(std::stoul(handle_text, nullptr, 16));
    }
    // Stops iscd as TestBus::stop does; its counters.
    std::string stop_bus() { return bus.stop(); }

    TestBus bus{"e2e"};
    const std::string &dir = bus.dir(), &sock = bus.sock();
    std::string handle_text;  // the daemon's handle as it printed it
    uint32_t handle = 0;
    pid_t daemon = -1;
    int daemon_out = -1;
};
#endif

// What a bare bus client got for one request.
struct BusAnswer {
    int32_t rc;
    uint32_t sz, tid;
    uint8_t first;  // first byte of the reply buffer (0x5A before)
    double seconds;
};

// Sends sz bytes of payload as a request of type ty to object id oid from a
// fresh bus client in a child process, waiting at most wait_s seconds.
inline BusAnswer ask(uint32_t ty, std::vector<uint8_t> payload, uint32_t sz, uint32_t oid,
                     uint32_t wait_s) {
    Pipe result;
    const int rc = run_child([&] {
        CHILD_CHECK(join_bus("operator") >= 0);
        std::vector<uint8_t> reply(payload.size(), 0x5A);
        isc_msg_t msg{ty, 3, 0, sz, {}, payload.data()};
        isc_msg_t rp{0, 0, 0, static_cast<uint32_t>(reply.size()), {}, reply.data()};
        const isc_reqopt_t opt{wait_s, oid, &rp};
        const double start = now_s();
        const int32_t sent = isc_send_request(detail::g_isch, &msg, &opt);
        result.put(BusAnswer{sent, rp.sz, rp.tid, reply[0], now_s() - start});
        return 0;
    });
    BusAnswer a{-100, 0, 0, 0, 0};
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(result.get(&a));
    return a;
}

// The records of one module in the host trace service's file: identifier and
// bytes of each.
inline std::vector<std::pair<uint32_t, std::string>> trace_file(const std::string &path) {
    std::vector<std::pair<uint32_t, std::string>> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char magic[sizeof TVO_TRACE_FILE_MAGIC - 1];
    uint8_t h[12];
    if (std::fread(magic, 1, sizeof magic, f) == sizeof magic) {
        while (std::fread(h, 1, sizeof h, f) == sizeof h) {
            const uint32_t len =
                uint32_t{h[8]} << 24 | uint32_t{h[9]} << 16 | uint32_t{h[10]} << 8 | h[11];
            std::string data(len, '\0');
            if (len > 4096 || std::fread(data.data(), 1, len, f) != len) break;
            out.emplace_back(
                uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3], data);
        }
    }
    std::fclose(f);
    return out;
}

// Requests the daemon's dispatcher has taken, as its trace file shows.
inline int requests_served(const std::string &path) {
    int n = 0;
    for (const auto &r : trace_file(path))
        if (r.first == 100 && r.second.rfind("rasc_isc_rreq U ", 0) == 0) ++n;
    return n;
}

// Whether a text record of the file holds text.
inline bool traced_in(const std::string &path, const std::string &text) {
    for (const auto &r : trace_file(path))
        if (r.first == 100 && has(r.second, text)) return true;
    return false;
}

}  // namespace e2e
