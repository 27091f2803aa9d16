// The broker's routing core: what each frame kind does, which connection may
// send it, and how requests, replies and departures meet. Every field of a
// frame is read only after frame_parse and the kind's own size rule passed.
#include "isc_broker.h"

#include <tvo/isc.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tvo::isc {

BrokerCore::ConnId BrokerCore::add_conn(int fd, const PeerCred &cred) {
    size_t &open = conns_of_pid_[cred.pid];
    ConnId id = next_conn_++;
    while (next_conn_ == 0 || conns_.count(next_conn_) != 0) ++next_conn_;
    Conn c;
    c.fd = fd;
    c.cred = cred;
    c.over_limit = open++ >= kMaxConnsPerPeer;
    conns_.emplace(id, std::move(c));
    recount();
    return id;
}

void BrokerCore::remove_conn(ConnId id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn &c = it->second;
    const bool serving = c.role == Role::Serve;
    const int32_t proc = c.proc;
    queued -= c.outq_cost;
    if (auto n = conns_of_pid_.find(c.cred.pid); n != conns_of_pid_.end() && --n->second == 0)
        conns_of_pid_.erase(n);
    conns_.erase(it);
    if (serving) procs_.erase(proc);
    recount();

    for (auto p = pending_.begin(); p != pending_.end();) {
        Pending &w = p->second;
        if (w.caller == id) w.caller = 0;
        if (serving) {
            if (w.requester == proc) w.requester = -1;
            std::erase(w.targets, proc);
        }
        if (w.targets.empty() || (w.caller == 0 && w.requester == -1)) {
            if (w.caller != 0) answer(w.caller, w.caller_seq, ISC_ERR_PEERGONE);
            p = erase_pending(p);
        } else {
            ++p;
        }
    }
}

std::vector<BrokerCore::ConnId> BrokerCore::take_doomed() {
    std::vector<ConnId> out;
    out.swap(doomed_);
    return out;
}

bool BrokerCore::has_queue(ConnId id) const {
    auto it = conns_.find(id);
    return it != conns_.end() && !it->second.outq.empty();
}

bool BrokerCore::flush(ConnId id) {
    auto it = conns_.find(id);
    return it != conns_.end() && write_queue(it->second);
}

void BrokerCore::pop_queued(Conn &c) {
    const Queued &q = c.outq.front();
    const size_t cost = kFrameOverhead + q.bytes.capacity();
    c.outq_cost -= cost;
    queued -= cost;
    if (q.sender != kNoSender) {
        auto share = c.share_of.find(q.sender);
        share->second.cost -= cost;
        if (--share->second.frames == 0) c.share_of.erase(share);
    }
    c.outq.pop_front();
}

bool BrokerCore::write_queue(Conn &c) {
    while (!c.outq.empty()) {
        const std::vector<uint8_t> &f = c.outq.front().bytes;
        ssize_t n = ::send(c.fd, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        pop_queued(c);
        c.drained_ms = now_ms_;
    }
    return true;
}

void BrokerCore::doom(ConnId id, Conn &c) {
    if (c.dead) return;
    c.dead = true;
    queued -= c.outq_cost;
    c.outq_cost = 0;
    c.outq.clear();
    c.share_of.clear();
    doomed_.push_back(id);
}

// Only a peer seen taking its queue lately is protected: one that does not
// read keeps filling its queue until its bound closes it, as before. A
// sender with nothing queued there may always queue one frame, however large.
bool BrokerCore::past_share(const Conn &c, pid_t sender, size_t cost) const {
    if (c.drained_ms < now_ms_ - kReadingWindowMs) return false;
    auto share = c.share_of.find(sender);
    return share != c.share_of.end() &&
           (share->second.frames >= kSenderShareFrames ||
            share->second.cost + cost > limits_.queue_max / kSenderShareDivisor);
}

bool BrokerCore::make_room(ConnId to, size_t cost) {
    while (queued + cost > limits_.budget) {
        // The connection that holds the most is the one not reading.
        auto big = std::max_element(conns_.begin(), conns_.end(), [](const auto &a, const auto &b) {
            return a.second.outq_cost < b.second.outq_cost;
        });
        if (big == conns_.end() || big->second.outq_cost == 0 || big->first == to) {
            ++overflows;
            doom(to, conns_.at(to));
            return false;
        }
        ++overflows;
        doom(big->first, big->second);
    }
    return true;
}

BrokerCore::Post BrokerCore::post(ConnId to, const uint8_t *hdr, size_t hlen, const uint8_t *rest,
                                  size_t n, pid_t sender) {
    auto it = conns_.find(to);
    if (it == conns_.end() || it->second.dead) return Post::Lost;
    Conn &c = it->second;
    if (c.fd < 0) return Post::Sent;
    // What waits goes first; writing it now also shows whether the peer has
    // read since the queue formed.
    if (!write_queue(c)) {
        doom(to, c);
        return Post::Lost;
    }
    if (c.outq.empty()) {
        iovec iov[2] = {{const_cast<uint8_t *>(hdr), hlen}, {const_cast<uint8_t *>(rest), n}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n != 0 ? 2 : 1;
        if (::sendmsg(c.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return Post::Sent;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            doom(to, c);
            return Post::Lost;
        }
    }
    const size_t cost = kFrameOverhead + hlen + n;
    if (sender != kNoSender && past_share(c, sender, cost)) {
        ++held_back;
        return Post::HeldBack;
    }
    // A frame that cannot be queued is lost to the connection, so the
    // connection goes: its peer learns of the loss instead of missing it.
    if (c.outq_cost + cost > limits_.queue_max) {
        ++overflows;
        doom(to, c);
        return Post::Lost;
    }
    if (!make_room(to, cost)) return Post::Lost;
    std::vector<uint8_t> f;
    f.reserve(hlen + n);
    f.insert(f.end(), hdr, hdr + hlen);
    f.insert(f.end(), rest, rest + n);
    c.outq_cost += cost;
    if (sender != kNoSender) {
        Share &share = c.share_of[sender];
        share.cost += cost;
        ++share.frames;
    }
    if ((queued += cost) > queued_peak) queued_peak = queued.load();
    c.outq.push_back({std::move(f), sender});
    return Post::Sent;
}

bool BrokerCore::send_raw(ConnId to, const uint8_t *buf, size_t len) {
    return post(to, buf, len, nullptr, 0) == Post::Sent;
}

bool BrokerCore::send(ConnId to, const FrameHeader &h, const uint8_t *payload, size_t n) {
    uint8_t hdr[kHeaderSize];
    FrameHeader out = h;
    out.sz = static_cast<uint32_t>(n);
    frame_encode(out, hdr);
    return post(to, hdr, kHeaderSize, payload, n) == Post::Sent;
}

void BrokerCore::answer(ConnId to, uint32_t seq, int32_t status) {
    FrameHeader h{};
    h.kind = FrameKind::Result;
    h.seq = seq;
    h.arg = status;
    send(to, h, nullptr, 0);
}

void BrokerCore::recount() {
    processes = static_cast<uint32_t>(procs_.size());
    connections = static_cast<uint32_t>(conns_.size());
}

void BrokerCore::reject(ConnId id, uint32_t seq, int32_t status) {
    ++refused;
    answer(id, seq, status);
}

void BrokerCore::refuse(ConnId id, const uint8_t *buf, size_t len) {
    reject(id, len >= 8 ? get_be32(buf + 4) : 0, ISC_ERR_REFUSED);
}

void BrokerCore::handle_frame(ConnId id, uint8_t *buf, size_t len) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.dead) return;
    Conn &c = it->second;
    if (c.over_limit) {
        answer(id, len >= 8 ? get_be32(buf + 4) : 0, ISC_ERR_BUSY);
        doom(id, c);
        return;
    }
    FrameHeader h;
    if (frame_parse(buf, len, &h) != ParseError::None) {
        refuse(id, buf, len);
        return;
    }
    const uint8_t *payload = buf + kHeaderSize;
    // Which connection may send what: a new connection registers, attaches
    // or lists; a serving connection only replies; an attached one
    // subscribes, sends requests and lists.
    bool allowed = false;
    switch (h.kind) {
        case FrameKind::Register:
        case FrameKind::Attach:
            allowed = c.role == Role::New;
            break;
        case FrameKind::Subscribe:
        case FrameKind::Request:
            allowed = c.role == Role::Call;
            break;
        case FrameKind::Reply:
            allowed = c.role == Role::Serve;
            break;
        case FrameKind::List:
            allowed = c.role != Role::Serve;
            break;
        default:
            break;
    }
    if (!allowed) {
        refuse(id, buf, len);
        return;
    }
    if (const int32_t status = refusal(c, h, payload); status != 0) {
        reject(id, h.seq, status);
        return;
    }
    // Counted before it has any effect: whoever sees its answer or its
    // delivery also sees it in the counters.
    ++frames;
    switch (h.kind) {
        case FrameKind::Register:
            on_register(id, c, h, payload);
            break;
        case FrameKind::Attach:
            on_attach(id, c, h);
            break;
        case FrameKind::Subscribe:
            on_subscribe(id, c, h, payload);
            break;
        case FrameKind::Request:
            on_request(id, c, h, buf);
            break;
        case FrameKind::Reply:
            on_reply(c, h, buf);
            break;
        case FrameKind::List:
            on_list(id, h);
            break;
        default:
            break;
    }
}

int32_t BrokerCore::refusal(const Conn &c, const FrameHeader &h, const uint8_t *payload) const {
    switch (h.kind) {
        case FrameKind::Register:
            return h.sz != kRegisterPayload || get_be32(payload + kIdentSize + 4) != 0
                       ? ISC_ERR_REFUSED
                       : 0;
        case FrameKind::Attach: {
            // Only the process itself may attach to it.
            auto p = procs_.find(h.arg);
            return h.sz != 0 || p == procs_.end() || p->second.pid != c.cred.pid ? ISC_ERR_NOTREG
                                                                                 : 0;
        }
        case FrameKind::Subscribe:
            // A connection whose process is gone is answered, not refused.
            return procs_.count(c.proc) != 0 &&
                           (h.arg <= 0 || static_cast<uint32_t>(h.arg) > kMaxSubsPerFrame ||
                            h.sz != static_cast<uint32_t>(h.arg) * kSubEntrySize)
                       ? ISC_ERR_REFUSED
                       : 0;
        case FrameKind::Reply: {
            // A reply to a request that did not reach this process; one that
            // comes too late, or twice, is only counted as late.
            auto w = pending_.find(h.arg);
            if (w == pending_.end()) return 0;
            auto has = [&](const std::vector<int32_t> &v) {
                return std::find(v.begin(), v.end(), c.proc) != v.end();
            };
            return has(w->second.targets) || has(w->second.answered) ? 0 : ISC_ERR_REFUSED;
        }
        default:
            return 0;
    }
}

void BrokerCore::on_register(ConnId id, Conn &c, const FrameHeader &h, const uint8_t *payload) {
    const auto of_peer = std::count_if(procs_.begin(), procs_.end(),
                                       [&](const auto &p) { return p.second.pid == c.cred.pid; });
    if (procs_.size() >= kMaxProcs || static_cast<size_t>(of_peer) >= kMaxProcsPerPeer) {
        answer(id, h.seq, ISC_ERR_BUSY);
        return;
    }
    int32_t proc = next_proc_;
    while (procs_.count(proc) != 0 || proc <= 0) proc = proc == INT32_MAX ? 1 : proc + 1;
    next_proc_ = proc == INT32_MAX ? 1 : proc + 1;
    Proc p;
    p.serve = id;
    p.pid = c.cred.pid;
    std::memcpy(p.ident, payload, kIdentSize);
    procs_.emplace(proc, std::move(p));
    recount();
    c.role = Role::Serve;
    c.proc = proc;
    answer(id, h.seq, proc);
}

void BrokerCore::on_attach(ConnId id, Conn &c, const FrameHeader &h) {
    c.role = Role::Call;
    c.proc = h.arg;
    answer(id, h.seq, 0);
}

void BrokerCore::on_subscribe(ConnId id, Conn &c, const FrameHeader &h, const uint8_t *payload) {
    auto p = procs_.find(c.proc);
    if (p == procs_.end()) {
        answer(id, h.seq, ISC_ERR_NOTREG);
        return;
    }
    std::vector<Sub> &subs = p->second.subs;
    std::vector<Sub> add;
    for (int32_t i = 0; i < h.arg; ++i) {
        const uint8_t *e = payload + static_cast<size_t>(i) * kSubEntrySize;
        Sub s{get_be32(e), get_be32(e + 4), get_be32(e + 8), get_be32(e + 12)};
        auto same = [&](const Sub &o) { return o.ty == s.ty && o.id1 == s.id1 && o.id2 == s.id2; };
        if (std::none_of(subs.begin(), subs.end(), same) &&
            std::none_of(add.begin(), add.end(), same))
            add.push_back(s);
    }
    if (subs.size() + add.size() > kMaxSubs) {
        answer(id, h.seq, ISC_ERR_ARGS);
        return;
    }
    subs.insert(subs.end(), add.begin(), add.end());
    answer(id, h.seq, 0);
}

int32_t BrokerCore::new_reqh() {
    int32_t r = next_reqh_;
    while (pending_.count(r) != 0) r = r == INT32_MAX ? 1 : r + 1;
    next_reqh_ = r == INT32_MAX ? 1 : r + 1;
    return r;
}

void BrokerCore::add_pending(int32_t reqh, Pending p) {
    ++pending_of_[p.owner];
    deadlines_.emplace(p.deadline, reqh);
    pending_.emplace(reqh, std::move(p));
}

BrokerCore::PendingMap::iterator BrokerCore::erase_pending(PendingMap::iterator it) {
    if (auto n = pending_of_.find(it->second.owner); n != pending_of_.end() && --n->second == 0)
        pending_of_.erase(n);
    deadlines_.erase({it->second.deadline, it->first});
    return pending_.erase(it);
}

int64_t BrokerCore::expire() {
    while (!deadlines_.empty() && deadlines_.begin()->first <= now_ms_) {
        auto w = pending_.find(deadlines_.begin()->second);
        if (w == pending_.end()) {
            deadlines_.erase(deadlines_.begin());
            continue;
        }
        if (w->second.caller != 0) answer(w->second.caller, w->second.caller_seq, ISC_ERR_TIMEOUT);
        erase_pending(w);
    }
    return deadlines_.empty() ? -1 : deadlines_.begin()->first;
}

namespace {

// An entry takes a request of its type when the object id is 0 or lies in
// id1..id2 (either order).
bool sub_takes(const Sub &s, uint32_t ty, uint32_t oid) {
    if (s.ty != ty) return false;
    if (oid == 0) return true;
    return std::min(s.id1, s.id2) <= oid && oid <= std::max(s.id1, s.id2);
}

}  // namespace

void BrokerCore::on_request(ConnId id, Conn &c, const FrameHeader &h, uint8_t *buf) {
    if (procs_.count(c.proc) == 0) {
        answer(id, h.seq, ISC_ERR_NOTREG);
        return;
    }
    std::vector<int32_t> targets;
    for (const auto &[proc, p] : procs_) {
        if (std::any_of(p.subs.begin(), p.subs.end(),
                        [&](const Sub &s) { return sub_takes(s, h.ty, h.oid); }))
            targets.push_back(proc);
    }
    if (targets.empty()) {
        answer(id, h.seq, ISC_ERR_NOPEER);
        return;
    }
    const bool want_reply = (h.arg & kReqWantReply) != 0;
    if (want_reply) {
        // One process may not hold more than its share of the table;
        // requests whose waiter left (their replies would only reach the
        // reply callback) give way to new ones.
        auto mine = pending_of_.find(c.proc);
        const bool full = mine != pending_of_.end() && mine->second >= kMaxPendingPerProc;
        if (!full && pending_.size() >= kMaxPending) {
            for (auto p = pending_.begin(); p != pending_.end();)
                p = p->second.caller == 0 ? erase_pending(p) : std::next(p);
        }
        if (full || pending_.size() >= kMaxPending) {
            answer(id, h.seq, ISC_ERR_BUSY);
            return;
        }
    }
    const int32_t reqh = want_reply ? new_reqh() : -1;

    // The received frame goes on as it is, with a delivery header.
    FrameHeader d = h;
    d.kind = FrameKind::Deliver;
    d.seq = 0;
    d.arg = reqh;
    frame_encode(d, buf);
    std::vector<int32_t> reached;
    for (int32_t proc : targets) {
        if (post(procs_[proc].serve, buf, kHeaderSize + h.sz, nullptr, 0, c.cred.pid) == Post::Sent)
            reached.push_back(proc);
    }
    // Making room for a later target may have closed an earlier one, whose
    // queue went with it.
    std::erase_if(reached, [&](int32_t proc) { return conns_.at(procs_[proc].serve).dead; });
    if (reached.empty()) {
        answer(id, h.seq, ISC_ERR_BUSY);
        return;
    }
    if (!want_reply) {
        answer(id, h.seq, reached.size() == targets.size() ? 0 : ISC_ERR_PARTIAL);
        return;
    }
    const int64_t wait_ms = static_cast<int64_t>(request_wait_s(h.arg)) * 1000;
    add_pending(reqh, Pending{id,
                              h.seq,
                              c.proc,
                              c.proc,
                              now_ms_ + wait_ms + kPendingMarginMs,
                              std::move(reached),
                              {}});
}

// A request may have reached several processes (object id 0, or ranges
// that overlap): each may answer once. The first reply ends the caller's
// wait; every other one reaches the requester's reply callback, as does a
// reply whose caller has stopped waiting. The request is forgotten once all
// have answered (or at its deadline).
void BrokerCore::on_reply(const Conn &c, const FrameHeader &h, uint8_t *buf) {
    auto w = pending_.find(h.arg);
    if (w == pending_.end()) {
        ++late;
        return;
    }
    Pending &p = w->second;
    const auto target = std::find(p.targets.begin(), p.targets.end(), c.proc);
    if (target == p.targets.end()) {
        ++late;  // a second answer of the same process
        return;
    }
    p.targets.erase(target);
    p.answered.push_back(c.proc);
    FrameHeader r = h;
    if (p.caller != 0) {
        r.kind = FrameKind::Reply;
        r.seq = p.caller_seq;
        r.arg = 0;
        frame_encode(r, buf);
        send_raw(p.caller, buf, kHeaderSize + h.sz);
        p.caller = 0;
    } else if (auto q = procs_.find(p.requester); q != procs_.end()) {
        r.kind = FrameKind::LateReply;
        r.seq = 0;
        r.arg = 0;
        frame_encode(r, buf);
        send_raw(q->second.serve, buf, kHeaderSize + h.sz);
    }
    if (p.targets.empty() || p.requester == -1) erase_pending(w);
}

void BrokerCore::on_list(ConnId id, const FrameHeader &h) {
    std::vector<uint8_t> out;
    int32_t total = 0;
    for (const auto &[proc, p] : procs_) {
        for (const Sub &s : p.subs) {
            if (h.ty != 0 && s.ty != h.ty) continue;
            ++total;
            if (out.size() + kSubRecordSize > kMaxPayload) continue;
            uint8_t rec[kSubRecordSize];
            put_be32(rec, static_cast<uint32_t>(proc));
            put_be32(rec + 4, static_cast<uint32_t>(p.pid));
            std::memcpy(rec + 8, p.ident, kIdentSize);
            uint8_t *w = rec + 8 + kIdentSize;
            put_be32(w, s.ty);
            put_be32(w + 4, s.flg);
            put_be32(w + 8, s.id1);
            put_be32(w + 12, s.id2);
            out.insert(out.end(), rec, rec + kSubRecordSize);
        }
    }
    FrameHeader a{};
    a.kind = FrameKind::ListAnswer;
    a.seq = h.seq;
    a.arg = total;
    a.ty = h.ty;
    send(id, a, out.data(), out.size());
}

}  // namespace tvo::isc
