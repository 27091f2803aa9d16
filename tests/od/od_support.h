// Helpers of the on-demand data tests: a recorder process on the bus that
// keeps every message of the subscribed kinds in a file and acknowledges it
// as a requester would (size 0), readers for what it kept, builders of OD
// messages for calling the handlers directly, and a producer identity.
// The library's state is process-wide, so cases that register run in a
// child of their own (bustest::run_child) while the parent checks.
#pragma once

#include "../channel/bus_support.h"

#include "be_words.h"
#include "od_wire.h"

#include <ruved/rasod.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace odtest {

using namespace bustest;
using testsupport::inflate_all;

// One message as the recorder kept it.
struct Rec {
    uint32_t ty, tid, cop, sz;
    std::vector<uint8_t> p;  // payload

    uint32_t word(size_t off) const { return tools::get_be32(&p[off]); }
    // Data header fields (offsets within the message).
    uint32_t att() const { return p[60 + offsetof(rasod_dhdr, att)]; }
    uint32_t did() const { return word(60 + offsetof(rasod_dhdr, did)); }
    uint32_t dseq() const { return word(60 + offsetof(rasod_dhdr, dseq)); }
    uint32_t dsz() const { return word(60 + offsetof(rasod_dhdr, dsz)); }
    uint32_t zdsz() const { return word(60 + offsetof(rasod_dhdr, zdsz)); }
    uint32_t mid16() const { return tools::get_be16(&p[62]); }
    std::string meta_name() const {
        return std::string(reinterpret_cast<const char *>(&p[152]),
                           strnlen(reinterpret_cast<const char *>(&p[152]), 10));
    }
    const uint8_t *data() const { return p.data() + RASOD_HSZ; }
};

namespace detail {
inline int g_rec_fd = -1;
inline int32_t rec_rreq(void *, isc_msg_t *msg, int32_t reqh) {
    const uint32_t head[4] = {msg->ty, msg->tid, msg->cop, msg->sz};
    [[maybe_unused]] ssize_t n = write(g_rec_fd, head, sizeof head);
    if (msg->sz != 0) n = write(g_rec_fd, msg->data, msg->sz);
    if (reqh >= 0) {
        msg->sz = 0;
        msg->cop = 0;
        isc_send_reply(bustest::detail::g_isch, msg, reqh);
    }
    return 0;
}
inline const isc_ops_t rec_ops = {rec_rreq, bustest::detail::peer_rrep, bustest::detail::peer_none};
}  // namespace detail

// A bus client in a child process that subscribes kinds and appends every
// request it receives to a file, acknowledging those that wait.
class Recorder {
public:
    Recorder(const Broker &broker, std::vector<uint32_t> kinds,
             const std::string &name = "recorder")
        : path_(broker.dir() + "/" + name + ".rec") {
        Pipe ready;
        const std::string path = path_;
        pid_ = spawn([&, kinds, path] {
            detail::g_rec_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            CHILD_CHECK(detail::g_rec_fd >= 0);
            const int32_t h = join_bus(name, &detail::rec_ops);
            CHILD_CHECK(h >= 0);
            std::vector<isc_subent_t> ents;
            for (uint32_t k : kinds) ents.push_back({k, 0, 0, 0});
            CHILD_CHECK(isc_subscribe(h, static_cast<uint32_t>(ents.size()), ents.data()) == 0);
            CHILD_CHECK(serve_in_background());
            ready.put(h);
            for (;;) pause();
            return 0;
        });
        int32_t h = -1;
        if (!ready.get(&h)) ADD_FAILURE() << "recorder did not start";
    }
    ~Recorder() {
        stop_peer(pid_);
        unlink(path_.c_str());
    }
    // Every message kept so far.
    std::vector<Rec> all() const {
        std::vector<Rec> out;
        FILE *f = std::fopen(path_.c_str(), "rb");
        if (f == nullptr) return out;
        uint32_t head[4];
        while (std::fread(head, sizeof head, 1, f) == 1) {
            Rec r{head[0], head[1], head[2], head[3], std::vector<uint8_t>(head[3])};
            if (head[3] != 0 && std::fread(r.p.data(), head[3], 1, f) != 1) break;
            out.push_back(std::move(r));
        }
        std::fclose(f);
        return out;
    }
    // Waits until at least n messages were kept (one-way sends arrive late).
    std::vector<Rec> wait_for(size_t n, double limit = 10) const {
        const double end = now_s() + limit;
        std::vector<Rec> v = all();
        while (v.size() < n && now_s() < end) {
            usleep(10000);
            v = all();
        }
        return v;
    }
    pid_t pid() const { return pid_; }

private:
    std::string path_;
    pid_t pid_ = -1;
};

// A registration record of the given identity (instance "i<num>") and module.
inline rasod_regrec regrec(const char *cls, const char *unit, int32_t num, int32_t mid) {
    rasod_regrec r{};
    std::snprintf(r.class_, sizeof r.class_, "%s", cls);
    std::snprintf(r.unit, sizeof r.unit, "%s", unit);
    r.num = num;
    std::snprintf(r.instance, sizeof r.instance, "i%d", num);
    r.mid = mid;
    return r;
}

inline void put32(uint8_t *p, uint32_t v) { tools::put_be32(p, v); }

// A dump request record.
inline rasod_req dump_req(uint32_t flg, const rasod_regrec *svr, uint32_t mid, uint32_t cause,
                          int32_t to) {
    rasod_req r{};
    r.flg = htonl(flg);
    if (svr != nullptr) {
        std::memcpy(r.svr.class_, svr->class_, 16);
        std::memcpy(r.svr.unit, svr->unit, 16);
        r.svr.num = static_cast<int32_t>(htonl(static_cast<uint32_t>(svr->num)));
    }
    r.mid = htonl(mid);
    r.cause = htonl(cause);
    r.to = static_cast<int32_t>(htonl(static_cast<uint32_t>(to)));
    return r;
}

// An OD message as a producer sends it: identity of prod, the given fields,
// dsz data bytes of value fill; sz is 152 + dsz rounded up unless given.
struct OdMsg {
    std::vector<uint8_t> buf;
    isc_msg_t hdr{};
    isc_msg_t *msg() {
        hdr.data = buf.data();
        return &hdr;
    }
};

inline OdMsg od_msg(uint32_t ty, const rasod_regrec &prod, uint32_t did, uint8_t att, uint32_t dsz,
                    uint8_t fill = 0x5A) {
    OdMsg m;
    m.buf = testsupport::od_message(ty, prod, att, did, dsz);
    std::memset(m.buf.data() + RASOD_HSZ, fill, dsz);
    m.hdr = {ty, 77, 0, static_cast<uint32_t>(m.buf.size()), {}, nullptr};
    return m;
}

// Bytes of a log-like text, deterministic.
inline std::vector<uint8_t> log_text(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v;
    v.reserve(n + 128);
    uint32_t x = seed;
    char line[128];
    for (int i = 0; v.size() < n; ++i) {
        x = x * 1103515245u + 12345u;
        const int len =
            std::snprintf(line, sizeof line, "%08d port %u state %s rx=%u tx=%u\n", i, x >> 27,
                          (x >> 8 & 1) != 0 ? "up" : "down", x >> 12 & 0xFFFF, x & 0xFFF);
        v.insert(v.end(), line, line + len);
    }
    v.resize(n);
    return v;
}

}  // namespace odtest
