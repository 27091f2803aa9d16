// tpcmd's bus client: the registration, the listing, and requests that wait
// for their reply with the time-out the operator chose.
#include "bus.h"

#include "failure.h"

#include <ruved/rasc.h>
#include <tvo/isc.h>
#include <tvo/isc_host.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tpcmd {
namespace {

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

int32_t none() { return -1; }
int32_t ignore_request(void *, isc_msg_t *, int32_t) { return 0; }
int32_t ignore_reply(void *, isc_msg_t *, void *) { return 0; }
const isc_ops_t ops = {ignore_request, ignore_reply, none};
isc_regdesc_t desc;

std::string socket_path() {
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

Bus::Bus(int timeout_s) : timeout_s_(timeout_s) {
    std::memset(&desc, 0, sizeof desc);
    std::memcpy(desc.ident, "tpcmd", 5);
    desc.ops = &ops;
    isch_ = isc_register(4, &desc, 0);
    if (isch_ == ISC_ERR_NOBROKER) no_bus();
    if (isch_ < 0)
        throw Failure(kFailed,
                      "the bus refused tpcmd's registration (error " + std::to_string(isch_) + ")");
}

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
        if (static_cast<size_t>(n) <= subs.size()) {
            subs.resize(static_cast<size_t>(n));
            return subs;
        }
        subs.resize(static_cast<size_t>(n));
    }
}

std::string Bus::command(uint32_t oid, const tp_cmdblk &cmd, const std::string &who) const {
    if (oid == 0) throw Failure(kFailed, who + " has no object id of its own on the bus");
    std::vector<uint8_t> payload(RASC_TPCMD_SIZE, 0);
    put_be32(&payload[RASC_TPCMD_LEN_OFF], RASC_TPCMD_SBUF_SIZE);
    std::memcpy(&payload[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
    std::vector<uint8_t> reply(RASC_TPCMD_SIZE, 0);
    isc_msg_t msg{RASC_TY_TP,    static_cast<uint32_t>(getpid()), 0, RASC_TPCMD_SIZE, {},
                  payload.data()};
    isc_msg_t rp{0, 0, 0, RASC_TPCMD_SIZE, {}, reply.data()};
    const isc_reqopt_t opt{static_cast<uint32_t>(timeout_s_), oid, &rp};
    const int32_t rc = isc_send_request(isch_, &msg, &opt);
    if (rc != 0) request_failed(rc, who, timeout_s_);
    if (rp.sz != RASC_TPCMD_SIZE)
        throw Failure(kFailed, who + " refused the command (reply size " +
                                   std::to_string(static_cast<int32_t>(rp.sz)) + ")");
    const int32_t len = static_cast<int32_t>(get_be32(&reply[RASC_TPCMD_LEN_OFF]));
    const char *text = reinterpret_cast<const char *>(&reply[RASC_TPCMD_SBUF_OFF]);
    const size_t bound = static_cast<size_t>(std::clamp<int32_t>(len, 0, RASC_TPCMD_SBUF_SIZE));
    return std::string(text, strnlen(text, bound));
}

void Bus::mtrace(pid_t pid, bool on, const std::string &name) const {
    const auto subs = subscribers(RASC_TY_RM);
    if (std::none_of(subs.begin(), subs.end(), [&](const isc_subinfo_t &s) {
            return s.pid == pid && s.id1 == static_cast<uint32_t>(pid);
        }))
        throw Failure(kUnknownTarget, "process " + std::to_string(pid) +
                                          " takes no resource-monitor commands on this bus");
    uint8_t payload[RASC_RMCMD_SIZE] = {};
    put_be32(payload + RASC_RMCMD_PID_OFF, static_cast<uint32_t>(pid));
    put_be32(payload + RASC_RMCMD_OP_OFF, on ? RASC_RM_START : RASC_RM_STOP);
    std::memcpy(payload + RASC_RMCMD_NAME_OFF, name.data(),
                std::min<size_t>(name.size(), RASC_RMCMD_NAME_SIZE));
    isc_msg_t msg{RASC_TY_RM, static_cast<uint32_t>(getpid()), 0, RASC_RMCMD_SIZE, {}, payload};
    uint8_t reply[RASC_RMCMD_SIZE];
    isc_msg_t rp{0, 0, 0, sizeof reply, {}, reply};
    const isc_reqopt_t opt{static_cast<uint32_t>(timeout_s_), static_cast<uint32_t>(pid), &rp};
    const int32_t rc = isc_send_request(isch_, &msg, &opt);
    if (rc != 0) request_failed(rc, "process " + std::to_string(pid), timeout_s_);
}

}  // namespace tpcmd
