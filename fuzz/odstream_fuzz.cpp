// Fuzzes the stream assembler of oddump and trcd (tools/odstream) as the
// library's callbacks feed it, with small bounds: 3 producers, 8 data ids
// and 4 open ones each, 256 KiB each. Each input gets an output folder of
// its own, inside a folder that must hold nothing else afterwards. An input
// is up to kMaxOps operations, each an op byte and its data:
//   0 stream   a whole data id from a known plaintext: producer (of 5: two
//              share a name, a third makes the same file name with '_'
//              for ':'), module, data id, offset and length into the
//              plaintext, compression level (0: plain), block size (at
//              least a 64th of the data); sent as
//              meta begin, DID begin, blocks, DID end, meta end
//   1 mutated  the same with one byte of one message patched
//   2 raw      a length and that many bytes fed as one message
//   3 restart  a producer's streams set aside (a new trace stream)
//   4 idle     every open stream cut short
//   5 forget   the streams that are over reported and forgotten
//
// Checked: a complete stream's file holds exactly its plaintext, unless a
// patched or raw message, a restart or a cut may have touched its
// producer; with none of those and within the bounds, every stream is
// complete; whatever came, the files are regular files inside the output
// folder, no more than the streams held, each as long as its stream says
// and together no more than the bound of their producer, and the totals
// agree with the streams held.
#include "odstream.h"

#include <ruved/rasod.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxOps = 16;
constexpr odstream::Limits kLimits = {256u << 10, 8, 4, 3};

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "odstream fuzz: %s\n", what);
    std::abort();
}

struct Ident {
    const char *cls, *unit;
    int32_t num;
    const char *instance;
};
// Producers 0 and 1 differ only in num; producer 2's name "sw1_a:" and
// producer 0's "sw1:a_" make the same file name.
constexpr Ident kProducers[] = {{"sw", "1", 0, "a_"},
                                {"sw", "1", 1, "a_"},
                                {"sw1_a", "", 0, ""},
                                {"lc", "2", 7, "main"},
                                {"lc", "3", 7, "main"}};
constexpr int kNumProducers = 5;

std::vector<uint8_t> plaintext;  // half text, half bytes that do not compress
std::string base;                // this process's folder of folders

odstream::Producer producer(int p) {
    const Ident &i = kProducers[p];
    return {i.cls, i.unit, i.instance, i.num};
}

uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One message as a callback hands it over: data header, then the data.
std::vector<uint8_t> message(int p, uint16_t mid, uint32_t did, uint8_t att, uint32_t seq,
                             const uint8_t *d, uint32_t dsz, uint32_t zdsz, uint32_t flags) {
    std::vector<uint8_t> m(sizeof(rasod_dhdr) + round4(dsz));
    uint8_t *h = m.data();
    const Ident &i = kProducers[p];
    h[0] = 1;
    h[1] = 0x12;
    h[2] = static_cast<uint8_t>(mid >> 8);
    h[3] = static_cast<uint8_t>(mid);
    std::memcpy(h + 4, i.cls, std::strlen(i.cls));
    std::memcpy(h + 20, i.unit, std::strlen(i.unit));
    put32(h + 36, static_cast<uint32_t>(i.num));
    std::memcpy(h + 40, i.instance, std::strlen(i.instance));
    put32(h + offsetof(rasod_dhdr, did), did);
    put32(h + offsetof(rasod_dhdr, dseq), flags << 16 | (seq & 0xFFFF));
    put32(h + offsetof(rasod_dhdr, dsz), dsz);
    put32(h + offsetof(rasod_dhdr, dsz4), round4(dsz));
    put32(h + offsetof(rasod_dhdr, zdsz), zdsz);
    put32(h + offsetof(rasod_dhdr, zdsz4), round4(zdsz));
    h[offsetof(rasod_dhdr, att)] = att;
    if (dsz != 0) std::memcpy(h + sizeof(rasod_dhdr), d, dsz);
    return m;
}

// The messages of one whole data id of want, compressed at level (1-9) in
// blocks of at most block bytes, or plain (level 0).
std::vector<std::vector<uint8_t>> whole_stream(int p, uint16_t mid, uint32_t did,
                                               const uint8_t *want, uint32_t n, int level,
                                               uint32_t block, uint32_t &seq) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t meta[20] = {};
    out.push_back(message(p, mid, did, RASOD_ATT_META_BEGIN, seq++, meta, 20, 0, 0));
    out.push_back(message(p, mid, did, RASOD_ATT_DID_BEGIN, seq++, meta, 20, 20, 0));
    if (level == 0) {
        for (uint32_t off = 0; off < n; off += block) {
            const uint32_t k = std::min(block, n - off);
            out.push_back(message(p, mid, did, RASOD_ATT_DATA, seq++, want + off, k, k, 0));
        }
    } else {
        uLongf zn = compressBound(n);
        std::vector<uint8_t> z(zn);
        if (compress2(z.data(), &zn, want, n, level) != Z_OK) fail("zlib");
        for (uint32_t off = 0; off < zn || off == 0; off += block) {
            const uint32_t k = std::min<uint32_t>(block, static_cast<uint32_t>(zn) - off);
            const uint32_t flags = RASOD_DSEQ_Z | (off == 0 ? RASOD_DSEQ_FIRST : 0) |
                                   (off + k == zn ? RASOD_DSEQ_LAST : 0);
            out.push_back(message(p, mid, did, RASOD_ATT_DATA, seq++, z.data() + off, k, k, flags));
        }
    }
    out.push_back(message(p, mid, did, RASOD_ATT_DID_END, seq++, nullptr, 0, 0, 0));
    out.push_back(message(p, mid, did, RASOD_ATT_META_END, seq++, meta, 20, 0, 0));
    return out;
}

void feed(odstream::Collector &c, const std::vector<uint8_t> &m) {
    // Exactly the message's bytes on the heap, so that a read past it shows.
    auto *copy = new uint8_t[m.size() + (m.empty() ? 1 : 0)];
    if (!m.empty()) std::memcpy(copy, m.data(), m.size());
    c.feed(copy, m.size());
    delete[] copy;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What one input's model knows of a data id of a well-formed stream.
struct Expect {
    std::string content;
    int streams = 0;  // whole streams sent for it
};

struct Key {
    int p;
    uint16_t mid;
    uint32_t did;
    auto operator<=>(const Key &) const = default;
};

void remove_tree(const std::string &dir) {
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string path = dir + "/" + n;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(path);
            else
                ::unlink(path.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

void check_files(odstream::Collector &c, const std::string &parent, const std::string &out) {
    // Only the output folder beside nothing, and only regular files in it.
    if (DIR *d = ::opendir(parent.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != "out") fail("a file outside the output folder");
        }
        ::closedir(d);
    }
    if (DIR *d = ::opendir(out.c_str())) {
        while (const dirent *e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st;
            if (::lstat((out + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                fail("something other than a regular file in the output folder");
        }
        ::closedir(d);
    }
    std::map<std::string, uint64_t> by_producer;
    size_t streams = 0, open = 0, complete = 0, bad = 0;
    c.each([&](const odstream::Stream &s) {
        ++streams;
        open += s.open() ? 1 : 0;
        complete += s.complete() ? 1 : 0;
        bad += s.error.empty() ? 0 : 1;
        if (s.path.rfind(out + "/", 0) != 0 ||
            s.path.find('/', out.size() + 1) != std::string::npos)
            fail("a stream's file is not directly in the output folder");
        by_producer[s.producer.name() + "/" + std::to_string(s.producer.num)] += s.bytes;
    });
    for (const auto &kv : by_producer)
        if (kv.second > kLimits.bytes) fail("a producer wrote past its bound");
    const odstream::Collector::Totals t = c.totals();
    if (t.streams != streams || t.open != open || t.complete != complete || t.bad != bad)
        fail("the totals disagree with the streams held");
    if (t.producers > kLimits.producers) fail("more producers held than the bound");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = std::getenv("TMPDIR");
    base = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/odstream-fuzz.XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) fail("no private folder");
    std::atexit([] { remove_tree(base); });
    plaintext.resize(300000);
    for (size_t i = 0; i < plaintext.size(); ++i)
        plaintext[i] = i < plaintext.size() / 2 ? static_cast<uint8_t>("port 3 up\n"[i % 10])
                                                : static_cast<uint8_t>((i * 2654435761u) >> 13);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string parent = base + "/in", out = parent + "/out";
    remove_tree(parent);
    if (::mkdir(parent.c_str(), 0700) != 0) fail("no folder for the input");
    std::map<Key, Expect> expect;
    std::set<int> tainted;  // producers whose streams a hostile step may have touched
    std::map<std::pair<int, uint16_t>, uint32_t> seq;  // by producer and module
    bool hostile = false;
    {
        odstream::Collector c(out, "bin", kLimits);
        size_t at = 0;
        auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        for (size_t n = 0; n < kMaxOps && at < size; ++n) {
            const uint8_t op = byte() % 6;
            if (op <= 1) {
                const int p = byte() % kNumProducers;
                const uint16_t mid = byte() % 3 + 175;
                const uint32_t did = byte() % 12;
                const uint8_t o0 = byte(), o1 = byte();
                const uint32_t off = (o0 | o1 << 8) * 4u % static_cast<uint32_t>(plaintext.size());
                const uint8_t l0 = byte(), l1 = byte();
                const uint32_t len =
                    std::min<uint32_t>(l0 | l1 << 8, static_cast<uint32_t>(plaintext.size()) - off);
                const int level = byte() % 10;
                const uint8_t b0 = byte(), b1 = byte();
                // At most 64 blocks, so that an input stays quick.
                const uint32_t block =
                    std::max<uint32_t>((b0 | b1 << 8) % RASOD_MAXDATA + 1, len / 64 + 1);
                auto msgs = whole_stream(p, mid, did, plaintext.data() + off, len, level, block,
                                         seq[{p, mid}]);
                if (op == 1) {
                    const uint8_t which = byte(), where0 = byte(), where1 = byte(), value = byte();
                    auto &m = msgs[which % msgs.size()];
                    m[(where0 | where1 << 8) % m.size()] = value;
                    tainted.insert(p);
                    hostile = true;
                }
                Expect &e = expect[{p, mid, did}];
                e.content.assign(reinterpret_cast<const char *>(plaintext.data() + off), len);
                ++e.streams;
                for (const auto &m : msgs) feed(c, m);
            } else if (op == 2) {
                const uint8_t l0 = byte(), l1 = byte();
                const size_t len = std::min<size_t>((l0 | l1 << 8) % 600, size - at);
                feed(c, std::vector<uint8_t>(data + at, data + at + len));
                at += len;
                hostile = true;
                for (int p = 0; p < kNumProducers; ++p) tainted.insert(p);
            } else if (op == 3) {
                const int p = byte() % kNumProducers;
                c.restart(producer(p));
                tainted.insert(p);
                hostile = true;
            } else if (op == 4) {
                c.cut_idle(std::chrono::steady_clock::duration::zero());
                hostile = true;
            } else {
                c.forget_finished([](const odstream::Stream &) {});
                hostile = true;
            }
        }
        check_files(c, parent, out);

        // Within the bounds, a well-formed input leaves every data id
        // complete: at most 3 producers, none sharing a file name, each
        // with at most 8 data ids sent once and 256 KiB.
        std::map<int, std::pair<uint32_t, uint64_t>> use;  // producer: data ids, bytes
        bool within = !hostile;
        for (const auto &[k, e] : expect) {
            use[k.p].first += 1;
            use[k.p].second += e.content.size();
            within = within && e.streams == 1;
        }
        within = within && use.size() <= kLimits.producers && !(use.count(0) && use.count(1)) &&
                 !(use.count(0) && use.count(2)) && !(use.count(1) && use.count(2));
        for (const auto &[p, u] : use)
            within = within && u.first <= kLimits.dids && u.second <= kLimits.bytes;

        std::map<std::string, int> paths;
        c.each([&](const odstream::Stream &s) { ++paths[s.path]; });
        c.each([&](const odstream::Stream &s) {
            int p = -1;
            for (int i = 0; i < kNumProducers; ++i)
                if (producer(i) == s.producer) p = i;
            const auto e =
                p >= 0 ? expect.find({p, static_cast<uint16_t>(s.mid), s.did}) : expect.end();
            const bool known = e != expect.end() && !tainted.count(p) && e->second.streams == 1;
            if (within && !s.complete())
                fail("a well-formed stream within the bounds is not complete");
            if (s.complete() && known && read_file(s.path) != e->second.content)
                fail("a complete stream's file is not its plaintext");
            // A file is its newest stream's (a restart sets the older aside).
            if (s.file == nullptr && s.error.empty() && paths[s.path] == 1 &&
                ::access(s.path.c_str(), F_OK) == 0 && read_file(s.path).size() != s.bytes)
                fail("a file is not as long as its stream says");
        });
        c.forget_finished([](const odstream::Stream &) {});
        c.each([](const odstream::Stream &s) {
            if (!s.open()) fail("a stream that is over stays after forget_finished");
        });
    }
    remove_tree(parent);
    return 0;
}
