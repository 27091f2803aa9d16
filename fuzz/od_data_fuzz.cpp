// Fuzzes the requester's data handler: a process with a producer (handle 0)
// and a requester (handle 1) receives, through the dispatcher, a sequence of
// up to kMaxRecords data messages (ty 0x202) from five producer identities.
// Each record is eight bytes, then its raw bytes when it has any:
//   mode     bit 0: a reply is wanted; bits 1-2: 0 a well-formed message
//            from the fields, 1 the same with one byte patched, 2 raw
//            bytes, 3 a burst over consecutive data ids: DID begins (att
//            2) or begin and end pairs (any other att)
//   producer which identity sends (modulo 5; the fifth has mid 0)
//   att      the header's att (modulo 6: 5 is one no handler knows)
//   did      the data id (0xFF: 0xBAD, which the requester's callback
//            refuses), or the first of a burst
//   dsz      data bytes
//   aux      three bytes: the patched offset (two bytes) and value; the raw
//            length (two bytes, at most 400); the burst's length (the
//            first byte modulo 8, or, when the second is 0xFB or more,
//            (second - 0xFB) << 8 | first, at most 1100)
//
// Checked after every message (the table after every record) against a
// model of the handler: the reply is
// the request's header with size 0, carrying the payload unless the size
// checks refused it; the callback is called exactly for messages that pass
// every check, with the length and header of the message; and the
// transaction table's begin/end bookkeeping, as rasod_wait_tid reports it,
// is the model's (entries keyed on identity, module and data id, at most
// 1024, made only for messages the callback accepted).
#include "od_fuzz_support.h"

#include <map>
#include <string>

namespace {

using odfuzz::fail;
using odfuzz::get_be32;

constexpr size_t kMaxRecords = 32;
constexpr size_t kRecord = 8;
constexpr size_t kMaxRaw = 400;
constexpr uint32_t kRefusedDid = 0xBAD;
constexpr size_t kTableSize = 1024;
constexpr uint8_t kLongBurst = 0xFB;

using odfuzz::Identity;
// Two identities differ only in num, one only in unit ("1" and "10"), one
// only in module; the last has module 0, which the handler refuses.
constexpr Identity kIdentities[] = {
    {"sw", "1", 0, 175}, {"sw", "1", 1, 175}, {"sw", "10", 0, 175},
    {"sw", "1", 0, 176}, {"sw", "1", 0, 0},
};

// What the requester's callback saw of the last message.
struct Seen {
    bool called = false;
    uint32_t len = 0, did = 0;
    const rasod_dhdr *hdr = nullptr;
} seen;
volatile uint32_t sink;

int32_t client_cb(void *, const rasod_cbinfo *info) {
    seen = {true, info->len, info->did, info->hdr};
    sink = odfuzz::touch(info->hdr, info->len);
    return info->did == kRefusedDid ? 1 : 0;
}

int32_t server_cb(void *, const rasod_req *) { fail("a data message reached the producer"); }

// The model's transaction table: entries keyed on the producer's class and
// unit (as texts), num, module and data id, with their begin and end.
struct Entry {
    bool begin, end;
};
std::map<std::string, Entry> table;
size_t pending = 0;  // entries lacking begin or end

std::string text16(const uint8_t *p) {
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), 16));
}

// The bookkeeping of an accepted message with data header dh.
void model_update(const uint8_t *dh) {
    std::string key = text16(dh + 4) + '\0' + text16(dh + 20) + '\0';
    key.append(reinterpret_cast<const char *>(dh + 36), 4);  // num
    key.append(reinterpret_cast<const char *>(dh + 2), 2);   // mid
    key.append(reinterpret_cast<const char *>(dh + 56), 4);  // did
    auto it = table.find(key);
    if (it == table.end()) {
        if (table.size() == kTableSize) return;  // full: nothing recorded
        it = table.emplace(key, Entry{false, false}).first;
        ++pending;
    }
    Entry &e = it->second;
    const uint8_t att = dh[offsetof(rasod_dhdr, att)];
    if (att == RASOD_ATT_DID_BEGIN && !e.begin) {
        e.begin = true;
        if (e.end) --pending;
    } else if (att == RASOD_ATT_DID_END && e.begin && !e.end) {
        e.end = true;
        --pending;
    }
}

void check_pending() {
    if ((rasod_wait_tid() != 0) != (pending != 0))
        fail("the transaction table's pending state differs from the model");
}

// Delivers one message and checks the handler against the model.
void run_message(const std::vector<uint8_t> &m, bool wants_reply) {
    seen = Seen{};
    const odfuzz::Delivered d = odfuzz::deliver(RASOD_DATA, 9, m.data(), m.size(), wants_reply);
    const uint8_t *p = d.copy.data();
    const size_t sz = m.size();
    const bool sized = odfuzz::od_sized(p, sz);
    const bool ok = sized && odfuzz::od_header_ok(p);
    if (wants_reply && d.carried_payload() != sized)
        fail("reply payload: the message unless its size was refused");
    if (seen.called != ok) fail("the callback was called for a message the checks refuse, or not");
    if (!ok) return;
    if (seen.len != sz - 60 || seen.hdr != reinterpret_cast<const rasod_dhdr *>(p + 60) ||
        seen.did != get_be32(p + 60 + 56))
        fail("the callback's view is not the message");
    if (seen.did != kRefusedDid) model_update(p + 60);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::setup_process("od_data");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odfuzz::fresh_process();
    table.clear();
    pending = 0;
    rasod_regrec prod{};
    std::strcpy(prod.class_, "prod");
    prod.mid = 175;
    prod.server_cb = server_cb;
    rasod_regrec req{};
    std::strcpy(req.class_, "req");
    std::strcpy(req.unit, "1");
    req.mid = 300;
    req.client_cb = client_cb;
    if (rasod_register(&prod) != 0 || rasod_register(&req) != 1) fail("registration");
    odfuzz::answer_registrations();

    size_t at = 0;
    for (size_t n = 0; n < kMaxRecords && at + kRecord <= size; ++n) {
        const uint8_t *r = data + at;
        at += kRecord;
        const bool wants_reply = r[0] & 1;
        const int form = r[0] >> 1 & 3;
        const Identity &id = kIdentities[r[1] % 5];
        const uint8_t att = r[2] % 6;
        const uint32_t did = r[3] == 0xFF ? kRefusedDid : r[3];
        const uint16_t aux = static_cast<uint16_t>(r[5] | r[6] << 8);
        if (form == 2) {
            const size_t len = std::min<size_t>({aux % (kMaxRaw + 1), size - at});
            run_message(std::vector<uint8_t>(data + at, data + at + len), wants_reply);
            at += len;
        } else if (form == 3) {
            // A burst that fills the table costs a walk of the table per
            // message, so only a rare length byte asks for one.
            const uint32_t n = r[6] >= kLongBurst
                                   ? (static_cast<uint32_t>(r[6] - kLongBurst) << 8 | r[5]) % 1101u
                                   : r[5] % 8u;
            for (uint32_t i = 0; i < n; ++i) {
                run_message(odfuzz::build_od(RASOD_DATA, id, RASOD_ATT_DID_BEGIN, did + i, 0),
                            wants_reply);
                if (att != RASOD_ATT_DID_BEGIN)
                    run_message(odfuzz::build_od(RASOD_DATA, id, RASOD_ATT_DID_END, did + i, 0),
                                wants_reply);
            }
        } else {
            std::vector<uint8_t> m = odfuzz::build_od(RASOD_DATA, id, att, did, r[4]);
            if (form == 1) m[aux % m.size()] = r[7];
            run_message(m, wants_reply);
        }
        check_pending();
    }
    table.clear();
    odfuzz::end_input();
    return 0;
}
