// Fuzzes the producer side of on-demand data: a dump request of any size
// and content reaches the dispatcher of a process with three producers and
// a requester, and each producer's server callback runs a script from the
// input (begin, end, meta begin and end, send data of several sizes, send a
// message it built itself) over a bus on which the input's chosen request
// fails. The input is a control byte (bit 0: the sender wants a reply;
// bits 1-2: the error the failing send gets; bit 3: waiting sends get a
// 4-byte answer; bits 4-7: the request's tid), the index of the failing
// send (0xFF: none), the request's size (0: 160), the 160-byte request, and
// up to kMaxOps script steps of three bytes (step, data id, size).
//
// Checked against a model of what a producer's calls must do: which
// producers the request selects and in which order their callbacks run;
// what each step sends (a DID begin only for a data id not yet open, an
// end only for an open one, nothing for a refused message) and returns (no
// failure reported as success, none made up); that every data transfer
// sends exactly the producer's bytes, compressed or plain, never plain
// bytes behind compressed ones; that every data
// id left open is ended once the callback returns; that every message is
// well formed, carries the request's tid and counts the producer's
// messages from 0; and that the reply is the request's header with size 0.
#include "od_fuzz_support.h"

#include <array>

namespace {

using odfuzz::fail;
using odfuzz::get_be32;
using odfuzz::Sent;

constexpr size_t kMaxOps = 40;
constexpr int kProducers = 3;
constexpr int32_t kErrors[] = {ISC_ERR_TIMEOUT, ISC_ERR_NOPEER, ISC_ERR_PEERGONE, ISC_ERR_BUSY};

// Half text that compresses well, half bytes that do not, so that large
// transfers take more than one compressed block.
uint8_t dump_data[70000];

struct Step {
    uint8_t op, did, size;
};

// One producer: its registration and the model of its data id slots.
struct Producer {
    rasod_regrec reg;
    std::array<int32_t, RASOD_NDIDS> slots;
    bool called;
    size_t first;  // index of its first message on the bus
};

struct Script {
    std::vector<Step> steps;
    bool zl_ok = true;
    uint32_t tid = 0;
    Producer prod[kProducers];
} script;

std::vector<const Sent *> since(size_t from) {
    std::vector<const Sent *> v;
    for (size_t i = from; i < odfuzz::bus.sent.size(); ++i) v.push_back(&odfuzz::bus.sent[i]);
    return v;
}

int find_slot(const Producer &p, int32_t did) {
    for (int i = 0; i < RASOD_NDIDS; ++i)
        if (p.slots[i] == did) return i;
    return -1;
}

// A DID begin of the model for a data id not open: takes the lowest free
// slot, which must have sent one DID begin at from. Returns the result the
// begin must give: -1 when no slot was free (nothing sent) or its send
// failed, else 0.
int32_t model_begin(Producer &p, int32_t did, size_t from) {
    const int free_slot = find_slot(p, -1);
    if (free_slot < 0) {
        if (odfuzz::bus.sent.size() != from) fail("a begin without a free slot sent something");
        return -1;
    }
    p.slots[free_slot] = did;
    const auto &sent = odfuzz::bus.sent;
    if (sent.size() <= from || sent[from].att() != RASOD_ATT_DID_BEGIN ||
        sent[from].did() != static_cast<uint32_t>(did))
        fail("a new data id did not send its DID begin first");
    return sent[from].failed ? -1 : 0;
}

// The one message a step sent since from, of kind att for did; -1 when its
// send failed, else 0.
int32_t one_message(size_t from, uint8_t att, int32_t did, const char *what) {
    const std::vector<const Sent *> m = since(from);
    if (m.size() != 1 || m[0]->att() != att || m[0]->did() != static_cast<uint32_t>(did))
        fail(what);
    return m[0]->failed ? -1 : 0;
}

// Sends n bytes of data id did and checks the transfer; the result the
// send must give is checked here.
void send_data(Producer &p, uint32_t odh, int32_t did, size_t n, size_t from) {
    const rasod_od od = {static_cast<int32_t>(n), dump_data, static_cast<uint32_t>(did)};
    const int32_t rc = rasod_send_od(odh, &od);
    size_t at = from;
    if (find_slot(p, did) < 0) {
        if (model_begin(p, did, from) != 0) {
            if (odfuzz::bus.sent.size() != from + (find_slot(p, did) >= 0 ? 1 : 0))
                fail("data sent after a failed begin");
            if (rc != -1) fail("a send whose begin failed did not fail");
            return;
        }
        ++at;
    }
    const std::vector<const Sent *> blocks = since(at);
    for (const Sent *b : blocks)
        if (b->att() != RASOD_ATT_DATA || b->did() != static_cast<uint32_t>(did))
            fail("a transfer sent something other than its data");
    const bool complete = odfuzz::check_transfer(blocks, dump_data, n, script.zl_ok);
    if ((rc == 0) != complete) fail("a transfer's result is not whether all its data went out");
}

// Runs one step for producer p (handle odh) and checks it against the model.
void run_step(Producer &p, uint32_t odh, const Step &s) {
    rasod_app *app = RASOD_ODH2APP(odh);
    const auto did = static_cast<int32_t>(static_cast<int8_t>(s.did));
    const size_t from = odfuzz::bus.sent.size();
    switch (s.op % 7) {
        case 0: {  // begin
            const int32_t rc = rasod_od_begin(app, did);
            int32_t want = 0;
            if (find_slot(p, did) >= 0) {
                if (odfuzz::bus.sent.size() != from) fail("a begin of an open data id sent");
            } else {
                want = model_begin(p, did, from);
                const size_t began = find_slot(p, did) >= 0 ? 1 : 0;
                if (odfuzz::bus.sent.size() != from + began) fail("a begin sent more than that");
            }
            if (rc != want) fail("a begin's result is not what it did");
            break;
        }
        case 1: {  // end
            const int32_t rc = rasod_od_end(app, did);
            const int slot = find_slot(p, did);
            int32_t want = -1;
            if (slot < 0) {
                if (odfuzz::bus.sent.size() != from) fail("an end of a data id never begun sent");
            } else {
                p.slots[slot] = -1;
                want = one_message(from, RASOD_ATT_DID_END, did, "an end did not send one DID end");
            }
            if (rc != want) fail("an end's result is not what it did");
            break;
        }
        case 2:  // data of up to 40,035 bytes
            send_data(p, odh, did, std::min<size_t>(s.size * 157u, sizeof dump_data), from);
            break;
        case 3:  // data around a multiple of the block size
            send_data(p, odh, did, RASOD_MAXDATA * (s.size % 3) + s.size / 3 * 29u, from);
            break;
        case 4:    // meta begin
        case 5: {  // meta end
            const bool begin = s.op % 7 == 4;
            const int32_t rc = begin ? rasod_meta_begin(app, did) : rasod_meta_end(app, did);
            if (rc != one_message(from, begin ? RASOD_ATT_META_BEGIN : RASOD_ATT_META_END, did,
                                  "a meta step did not send its one message"))
                fail("a meta step's result is not what it did");
            break;
        }
        case 6: {  // a message the producer built itself, maybe too large
            const uint32_t dsz = s.size * 127u + (s.size & 1) * RASOD_MAXDATA / 2 + (s.size >> 7);
            std::vector<uint8_t> msg(RASOD_HSZ + ruved::detail::round4(dsz));
            if (dsz <= RASOD_MAXDATA) {
                ruved::detail::RASOD_DHDR(msg.data() + 60, app, static_cast<uint32_t>(did), dsz,
                                          RASOD_ATT_DATA, 0, dsz);
                std::memcpy(msg.data() + RASOD_HSZ, dump_data, dsz);
            }
            const int32_t rc = rasod_send_isc_data(app, dsz, msg.data());
            int32_t want = -1;
            if (dsz > RASOD_MAXDATA) {
                if (odfuzz::bus.sent.size() != from) fail("a message over 28672 bytes was sent");
            } else {
                want = one_message(from, RASOD_ATT_DATA, did, "a built message was not sent");
                if (std::memcmp(odfuzz::bus.sent[from].data(), dump_data, dsz) != 0)
                    fail("a built message's data changed");
            }
            if (rc != want) fail("a built message's result is not what it did");
            break;
        }
    }
    for (int i = 0; i < RASOD_NDIDS; ++i)
        if (app->dids[i] != p.slots[i]) fail("open data ids differ from what was begun and ended");
}

int32_t server_cb(void *arg, const rasod_req *req) {
    const auto odh = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    Producer &p = script.prod[odh];
    if (p.called) fail("a callback ran twice for one request");
    p.called = true;
    p.first = odfuzz::bus.sent.size();
    for (const Step &s : script.steps) {
        const uint32_t only = s.op >> 4 & 3;  // 0: every producer's step
        if (only == 0 || only == odh + 1) run_step(p, odh, s);
    }
    return req->rsvd[0];
}

int32_t client_cb(void *, const rasod_cbinfo *) { fail("the requester received a dump request"); }

bool selected(const Producer &p, const uint8_t *rq) {
    const uint32_t flg = get_be32(rq);
    if (p.reg.mid == 0) return false;
    if (!(flg & RASOD_FLG_ANYSVR)) {
        const auto *svr = reinterpret_cast<const rasod_ident *>(rq + 4);
        if (std::strncmp(svr->class_, p.reg.class_, 16) != 0 ||
            std::strncmp(svr->unit, p.reg.unit, 16) != 0 ||
            static_cast<int32_t>(get_be32(rq + 36)) != p.reg.num)
            return false;
    }
    return (flg & RASOD_FLG_ANYMID) || get_be32(rq + 56) == static_cast<uint32_t>(p.reg.mid);
}

void register_all() {
    static const char *units[kProducers] = {"1", "2", "1"};
    static const int32_t mids[kProducers] = {175, 176, 0};
    for (int i = 0; i < kProducers; ++i) {
        Producer &p = script.prod[i];
        p.reg = {};
        std::strcpy(p.reg.class_, "prod");
        std::strcpy(p.reg.unit, units[i]);
        std::snprintf(p.reg.instance, sizeof p.reg.instance, "i%d", i);
        p.reg.num = i;
        p.reg.mid = mids[i];
        p.reg.server_cb = server_cb;
        p.reg.cb_arg = reinterpret_cast<void *>(static_cast<uintptr_t>(i));
        p.slots.fill(-1);
        p.called = false;
        if (rasod_register(&p.reg) != i) fail("producer registration");
    }
    rasod_regrec r{};
    std::strcpy(r.class_, "req");
    r.mid = 300;
    r.client_cb = client_cb;
    if (rasod_register(&r) != kProducers) fail("requester registration");
    odfuzz::answer_registrations();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::setup_process("dump_req");
    for (size_t i = 0; i < sizeof dump_data; ++i)
        dump_data[i] = i < sizeof dump_data / 2 ? static_cast<uint8_t>("port up down\n"[i % 13])
                                                : static_cast<uint8_t>((i * 2654435761u) >> 13);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odfuzz::fresh_process();
    if (size < 3) return 0;
    const uint8_t control = data[0];
    odfuzz::bus.fail_at = data[1] == 0xFF ? SIZE_MAX : data[1];
    odfuzz::bus.fail_rc = kErrors[control >> 1 & 3];
    odfuzz::bus.answer_word = (control & 8) != 0;
    const uint32_t sz = data[2] == 0 ? RASOD_REQ_SIZE : data[2];
    uint8_t msg[256] = {};
    std::memcpy(msg, data + 3, std::min<size_t>(size - 3, RASOD_REQ_SIZE));
    script.steps.clear();
    for (size_t at = 3 + RASOD_REQ_SIZE; at + 3 <= size && script.steps.size() < kMaxOps; at += 3)
        script.steps.push_back({data[at], data[at + 1], data[at + 2]});
    script.tid = control >> 4;
    const uint8_t *rq = msg + 60;
    const uint32_t zl = get_be32(rq) >> 8 & 0xFF;
    script.zl_ok = zl <= 9;
    register_all();

    const int32_t zl_before = ruved::detail::zl_get();
    const odfuzz::Delivered d = odfuzz::deliver(RASOD_REQ_DUMP, script.tid, msg, sz, control & 1);
    const bool well_sized = sz == RASOD_REQ_SIZE;
    if ((control & 1) && d.carried_payload() != well_sized)
        fail("reply payload: the request's when well sized, none otherwise");
    if (ruved::detail::zl_get() !=
        (well_sized ? (zl != 0 ? static_cast<int32_t>(zl) : -1) : zl_before))
        fail("compression level is not the request's");

    // The serving pass: callbacks of the selected producers in handle order,
    // each followed by the DID ends of what it left open.
    const auto &sent = odfuzz::bus.sent;
    size_t at = 0;
    for (int i = 0; i < kProducers; ++i) {
        Producer &p = script.prod[i];
        const bool runs = well_sized && script.tid != 0 && selected(p, rq);
        if (p.called != runs) fail("the request did not select the producers it names");
        if (!runs) continue;
        if (p.first != at) fail("messages outside a producer's turn");
        size_t end = sent.size();
        for (int j = i + 1; j < kProducers; ++j)
            if (script.prod[j].called) {
                end = script.prod[j].first;
                break;
            }
        std::vector<const Sent *> mine;
        for (; at < end; ++at) mine.push_back(&sent[at]);
        for (const Sent *s : mine) {
            odfuzz::check_od_message(*s, p.reg);
            if (s->ty != RASOD_DATA || s->tid != script.tid) fail("message kind or tid");
        }
        odfuzz::check_counter(mine, 0);
        // The trailing DID ends: one per slot the model still holds, in
        // slot order.
        size_t ends = 0;
        for (int32_t did : p.slots)
            if (did != -1) ++ends;
        if (mine.size() < ends) fail("open data ids were not ended");
        size_t k = mine.size() - ends;
        for (int32_t did : p.slots) {
            if (did == -1) continue;
            if (mine[k]->att() != RASOD_ATT_DID_END || mine[k]->did() != static_cast<uint32_t>(did))
                fail("the serving pass did not end each open data id in slot order");
            ++k;
        }
        const rasod_app *app = RASOD_ODH2APP(static_cast<uint32_t>(i));
        for (int32_t did : app->dids)
            if (did != -1) fail("a data id stays open after the request");
        if (app->tid != 0) fail("a producer stays enabled");
    }
    if (at != sent.size()) fail("messages from no producer");
    odfuzz::end_input();
    return 0;
}
