// tpcmd's bus client: the registration, the listing, requests that wait
// for their reply with the time-out the operator chose, and the serving
// thread that receives the further replies to a request every subscriber
// answers. The host bus's own calls (listing, socket path) are referenced
// weakly, so that tpcmd also runs on a bus that has none of them.
#include "bus.h"

#include "failure.h"

#include "be_words.h"
#include "thread_safety.h"

#include <ruved/rasc.h>
#include <tvo/isc.h>
#include <tvo/isc_host.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#pragma weak isc_list_subscribers
#pragma weak isc_socket_path

namespace tpcmd {
namespace {

using tools::get_be32;
using tools::put_be32;

// The text of a test point command's reply payload, or nothing when the
// payload is not one.
std::optional<std::string> reply_text(const uint8_t *payload, uint32_t sz) {
    // A payload of any other size yields no value, which callers tell apart from a reply whose
    // text is empty.
    if (payload == nullptr || sz != RASC_TPCMD_SIZE) return std::nullopt;
    const int32_t len = static_cast<int32_t>(get_be32(payload + RASC_TPCMD_LEN_OFF));
    const char *text = reinterpret_cast<const char *>(payload + RASC_TPCMD_SBUF_OFF);
    // The length comes from the sender, so it is clamped before use: -1 gives a bound of 0 and an
    // empty text, and a length past the buffer is cut to its size. strnlen then stops at the first
    // NUL within that bound, so the text needs no terminator.
    const size_t bound = static_cast<size_t>(std::clamp<int32_t>(len, 0, RASC_TPCMD_SBUF_SIZE));
    return std::string(text, strnlen(text, bound));
}

// Where the further replies to an ask_everyone go, by transaction id.
ruved::detail::Mutex g_answers_mu;
// Entries are added by ask_everyone and never erased, so a late reply still finds its function.
std::map<uint32_t, std::function<void(std::string)>> g_answers GUARDED_BY(g_answers_mu);
std::atomic<uint32_t> g_next_tid{1};
std::once_flag g_serving_started;
std::atomic<bool> g_serving{false};

int32_t none() { return -1; }
int32_t ignore_request(void *, isc_msg_t *, int32_t) { return 0; }
// A reply that reaches the callback: a further answer to an ask_everyone (a
// reply of another kind, or to a request forgotten, is dropped).
int32_t take_reply(void *, isc_msg_t *msg, void *) {
    if (msg == nullptr || msg->ty != RASC_TY_TP) return 0;
    const std::optional<std::string> text =
        reply_text(static_cast<const uint8_t *>(msg->data), msg->sz);
    // The function is copied out under the lock and called after its release, so an answer may
    // itself call ask_everyone, which takes the same mutex.
    std::function<void(std::string)> answer;
    {
        ruved::detail::MutexLock g(g_answers_mu);
        const auto it = g_answers.find(msg->tid);
        if (it != g_answers.end()) answer = it->second;
    }
    // answer is empty when the transaction id was not found. An empty text is still passed on;
    // only a payload that is no command reply is dropped.
    if (answer && text) answer(*text);
    return 0;
}
const isc_ops_t ops = {ignore_request, take_reply, none};
// Kept at namespace scope, like ops, so that both outlive the constructor that passes their
// addresses on.
isc_regdesc_t desc;

// Serves tpcmd's connection, so that replies after the first reach
// take_reply; ends when the connection fails.
void serve() {
    // Without a descriptor no thread starts and g_serving stays false; ask_everyone still gets its
    // first reply from its own request.
    const int32_t fd = isc_get_fd();
    if (fd < 0) return;
    g_serving = true;
    std::thread([fd] {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) >= 0) {
            // Tested before POLLIN because poll keeps reporting a hang-up at once, so a loop that
            // went on would spin.
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
            if ((p.revents & POLLIN) != 0) (void)isc_serve(fd, 0, 0);
        }
    }).detach();
}

std::string socket_path() {
    // A weak symbol that nothing defines has a null address, and calling it would crash; the
    // variable's name is shown in place of the path.
    if (isc_socket_path == nullptr) return "$ISC_SOCKET";
    char buf[256];
    const char *p = isc_socket_path(buf, sizeof buf);
    return p != nullptr ? p : "(socket path too long)";
}

[[noreturn]] void no_bus() {
    throw Failure(kNoBus,
                  "cannot reach the message bus at " + socket_path() + " (is iscd running?)");
}

// Turns a failed request into the failure an operator reads.
[[noreturn]] void request_failed(int32_t rc, const std::string &who, int timeout_s) {
    // Each case throws, directly or through no_bus, so none falls through to the next although
    // there is no break.
    switch (rc) {
        case ISC_ERR_NOBROKER:
            no_bus();
        case ISC_ERR_TIMEOUT:
            throw Failure(kTimeout,
                          who + " did not answer within " + std::to_string(timeout_s) + " s");
        case ISC_ERR_PEERGONE:
            throw Failure(kFailed, who + " went away before answering");
        case ISC_ERR_NOPEER:
            throw Failure(kFailed, who + " is no longer on the bus");
        default:
            throw Failure(kFailed,
                          who + ": the bus refused the request (error " + std::to_string(rc) + ")");
    }
}

}  // namespace

bool Bus::serving() { return g_serving; }

Bus::Bus(int timeout_s, bool use_listing)
    : timeout_s_(timeout_s), lists_(use_listing && isc_list_subscribers != nullptr) {
    std::memset(&desc, 0, sizeof desc);
    // Copies five characters without a terminator; the memset above has already zeroed what
    // follows them.
    std::memcpy(desc.ident, "tpcmd", 5);
    desc.ops = &ops;
    isch_ = isc_register(4, &desc, 0);
    // Tested ahead of the general check so that an absent broker ends as kNoBus and not as
    // kFailed.
    if (isch_ == ISC_ERR_NOBROKER) no_bus();
    if (isch_ < 0)
        throw Failure(kFailed,
                      "the bus refused tpcmd's registration (error " + std::to_string(isch_) + ")");
}

// Asks with room for 64 entries and, when the count returned is larger, grows to it and asks
// again. With 100 subscribers the first call returns 100, the buffer grows to 100, and the second
// call fits unless more have joined meanwhile, hence a loop and not a single retry.
std::vector<isc_subinfo_t> Bus::subscribers(uint32_t ty) {
    std::vector<isc_subinfo_t> subs(64);
    for (;;) {
        const int32_t n = isc_list_subscribers(ty, subs.data(), static_cast<uint32_t>(subs.size()));
        if (n == ISC_ERR_NOBROKER) no_bus();
        if (n == ISC_ERR_TOOBIG)
            throw Failure(kFailed,
                          "the bus holds more subscriptions of type " + std::to_string(ty) +
                              " than one listing can carry, so tpcmd cannot tell its processes "
                              "apart");
        if (n < 0)
            throw Failure(kFailed, "the bus refused to list its subscribers (error " +
                                       std::to_string(n) + ")");
        // The cast relies on the checks above: a negative count would turn into a huge size.
        // Shrinking to n drops the unused entries.
        if (static_cast<size_t>(n) <= subs.size()) {
            subs.resize(static_cast<size_t>(n));
            return subs;
        }
        subs.resize(static_cast<size_t>(n));
    }
}

std::string Bus::command(uint32_t oid, const tp_cmdblk &cmd, const std::string &who) const {
    // Id 0 would reach every subscriber, so a target lacking its own id is refused before anything
    // is sent.
    if (oid == 0) throw Failure(kFailed, who + " has no object id of its own on the bus");
    std::vector<uint8_t> payload(RASC_TPCMD_SIZE, 0);
    // The request carries the text buffer's full size in the field where the reply carries its
    // text's length. This field is big-endian, while the command block after it is copied as it
    // lies in memory.
    put_be32(&payload[RASC_TPCMD_LEN_OFF], RASC_TPCMD_SBUF_SIZE);
    std::memcpy(&payload[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
    std::vector<uint8_t> reply(RASC_TPCMD_SIZE, 0);
    isc_msg_t msg{RASC_TY_TP,    static_cast<uint32_t>(getpid()), 0, RASC_TPCMD_SIZE, {},
                  payload.data()};
    // sz goes in as the room in reply and is read afterwards as the size that came back.
    isc_msg_t rp{0, 0, 0, RASC_TPCMD_SIZE, {}, reply.data()};
    const isc_reqopt_t opt{static_cast<uint32_t>(timeout_s_), oid, &rp};
    const int32_t rc = isc_send_request(isch_, &msg, &opt);
    if (rc != 0) request_failed(rc, who, timeout_s_);
    const std::optional<std::string> text = reply_text(reply.data(), rp.sz);
    // The request itself succeeded here, but the answer has the wrong size. It is printed as
    // signed, so 0xFFFFFFFF reads as -1.
    if (!text)
        throw Failure(kFailed, who + " refused the command (reply size " +
                                   std::to_string(static_cast<int32_t>(rp.sz)) + ")");
    return *text;
}

// answer can run on the calling thread and on the serving thread at the same time, so whatever it
// shares needs its own locking.
void Bus::ask_everyone(const tp_cmdblk &cmd, std::function<void(std::string)> answer) const {
    std::call_once(g_serving_started, serve);
    // The shift binds before the xor: process 5 with counter 1 gives 20480 ^ 1 = 20481. The atomic
    // increment gives concurrent calls different counters.
    const uint32_t tid = static_cast<uint32_t>(getpid()) << 12 ^ g_next_tid++;
    {
        ruved::detail::MutexLock g(g_answers_mu);
        // Stored before the request goes out, because further replies may reach take_reply while
        // this call still waits for the first.
        g_answers[tid] = answer;
    }
    std::vector<uint8_t> payload(RASC_TPCMD_SIZE, 0);
    put_be32(&payload[RASC_TPCMD_LEN_OFF], RASC_TPCMD_SBUF_SIZE);
    std::memcpy(&payload[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
    std::vector<uint8_t> reply(RASC_TPCMD_SIZE, 0);
    isc_msg_t msg{RASC_TY_TP, tid, 0, RASC_TPCMD_SIZE, {}, payload.data()};
    isc_msg_t rp{0, 0, 0, RASC_TPCMD_SIZE, {}, reply.data()};
    // Object id 0: every process that subscribed test point commands.
    const isc_reqopt_t opt{static_cast<uint32_t>(timeout_s_), 0, &rp};
    const int32_t rc = isc_send_request(isch_, &msg, &opt);
    // These three codes are worded here because request_failed speaks of a single addressee; the
    // rest, a missing broker included, go to it.
    if (rc == ISC_ERR_NOPEER)
        throw Failure(kFailed, "no process on the bus takes test point commands");
    if (rc == ISC_ERR_PEERGONE)
        throw Failure(kFailed, "every process that takes test point commands went away");
    if (rc == ISC_ERR_TIMEOUT)
        throw Failure(kTimeout, "no process that takes test point commands answered within " +
                                    std::to_string(timeout_s_) + " s");
    if (rc != 0) request_failed(rc, "the request to every process", timeout_s_);
    // Unlike command, a first reply of the wrong size is skipped without a failure.
    if (const std::optional<std::string> text = reply_text(reply.data(), rp.sz)) answer(*text);
}

void Bus::mtrace(pid_t pid, bool on, const std::string &name) const {
    const std::string no_rm =
        "process " + std::to_string(pid) + " takes no resource-monitor commands on this bus";
    // With a listing, a process lacking a resource-monitor subscription under its own pid is
    // refused before sending; without one, ISC_ERR_NOPEER below leads to the same failure.
    if (lists_) {
        const auto subs = subscribers(RASC_TY_RM);
        if (std::none_of(subs.begin(), subs.end(), [&](const isc_subinfo_t &s) {
                return s.pid == pid && s.id1 == static_cast<uint32_t>(pid);
            }))
            throw Failure(kUnknownTarget, no_rm);
    }
    uint8_t payload[RASC_RMCMD_SIZE] = {};
    put_be32(payload + RASC_RMCMD_PID_OFF, static_cast<uint32_t>(pid));
    put_be32(payload + RASC_RMCMD_OP_OFF, on ? RASC_RM_START : RASC_RM_STOP);
    // A longer name is cut to the field, and a shorter one is followed by the zeros payload was
    // initialised with.
    std::memcpy(payload + RASC_RMCMD_NAME_OFF, name.data(),
                std::min<size_t>(name.size(), RASC_RMCMD_NAME_SIZE));
    isc_msg_t msg{RASC_TY_RM, static_cast<uint32_t>(getpid()), 0, RASC_RMCMD_SIZE, {}, payload};
    uint8_t reply[RASC_RMCMD_SIZE];
    isc_msg_t rp{0, 0, 0, sizeof reply, {}, reply};
    const isc_reqopt_t opt{static_cast<uint32_t>(timeout_s_), static_cast<uint32_t>(pid), &rp};
    const int32_t rc = isc_send_request(isch_, &msg, &opt);
    if (rc == ISC_ERR_NOPEER) throw Failure(kUnknownTarget, no_rm);
    // The reply's content is not looked at, so returning normally means only that the process
    // answered.
    if (rc != 0) request_failed(rc, "process " + std::to_string(pid), timeout_s_);
}

}  // namespace tpcmd
