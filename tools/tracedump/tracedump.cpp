// tracedump: prints the trace records the host trace service appended to
// the per-module files under TVO_TRACE_DIR (or --dir): text records as text,
// allocation-tracing records (module 222) decoded, others as hex. File
// layout: tvo/host_control.h (TVO_TRACE_FILE_MAGIC); allocation records:
// ruved/tp_client.h, in either word width (a controller's file or a host's).
#include <ruved/tp_client.h>
#include <tvo/host_control.h>

#include "be32.h"
#include "json_text.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kTextId = 100;
constexpr uint32_t kMaxRecord = 4096;  // larger lengths mean a damaged file

struct Options {
    std::string dir;
    long module = -1;  // -1: every module
    bool json = false;
};

// A fixed-size field as JSON: up to its first NUL.
std::string json_field(const char *s, size_t n) { return tools::json_text({s, strnlen(s, n)}); }

std::string hex(const unsigned char *p, size_t n) {
    std::string o;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        o += b;
    }
    return o;
}

// One allocation-tracing record, decoded.
struct AllocRec {
    const char *call;
    int32_t pid;
    bool has_oldptr, has_size;
    uint64_t oldptr, ptr, size, caller;
    std::string name;  // at most the 44 bytes of the field
};

// Decodes record id of module 222 with len bytes; false when the length
// fits neither word width (the caller then prints it as hex).
bool decode_alloc(int32_t id, const unsigned char *p, uint32_t len, AllocRec &r) {
    static const char *const calls[] = {nullptr, "free", "malloc", "realloc"};
    if (id < RAS_MTRACE_FREE || id > RAS_MTRACE_REALLOC) return false;
    uint32_t word = 0;
    for (const uint32_t w : {4u, 8u})
        if (len == static_cast<uint32_t>(RAS_MTRACE_RECSIZE(id, static_cast<int32_t>(w)))) word = w;
    if (word == 0) return false;
    auto next = [&p, word] {
        uint64_t v = 0;
        for (uint32_t i = 0; i < word; ++i) v = v << 8 | p[i];
        p += word;
        return v;
    };
    r.call = calls[id];
    r.pid = static_cast<int32_t>(tvo::get_be32(p));
    p += 4;
    r.has_oldptr = id == RAS_MTRACE_REALLOC;
    r.has_size = id != RAS_MTRACE_FREE;
    r.oldptr = r.has_oldptr ? next() : 0;
    r.ptr = next();
    r.size = r.has_size ? next() : 0;
    r.caller = next();
    const char *name = reinterpret_cast<const char *>(p);
    r.name.assign(name, strnlen(name, RAS_MTRACE_FNAME_LEN));
    return true;
}

std::string hexword(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

// The name with anything unprintable shown as '?' (a damaged file).
std::string printable(const std::string &s) {
    std::string o = s;
    for (char &c : o)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return o;
}

std::string alloc_text(const AllocRec &r) {
    std::string o = std::string(r.call) + " pid=" + std::to_string(r.pid);
    if (r.has_oldptr) o += " oldptr=" + hexword(r.oldptr);
    o += " ptr=" + hexword(r.ptr);
    if (r.has_size) o += " size=" + std::to_string(r.size);
    return o + " caller=" + hexword(r.caller) + " name=" + printable(r.name);
}

std::string alloc_json(const AllocRec &r) {
    std::string o = "\"call\":\"" + std::string(r.call) + "\",\"pid\":" + std::to_string(r.pid);
    if (r.has_oldptr) o += ",\"oldptr\":\"" + hexword(r.oldptr) + "\"";
    o += ",\"ptr\":\"" + hexword(r.ptr) + "\"";
    if (r.has_size) o += ",\"size\":" + std::to_string(r.size);
    return o + ",\"caller\":\"" + hexword(r.caller) +
           "\",\"name\":" + json_field(r.name.data(), r.name.size());
}

// Prints every record of one module's file; false (with a reason on
// standard error) when the file is unreadable or damaged.
bool dump_file(const std::string &path, long module, bool json, bool &first) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "tracedump: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    static const char magic[] = TVO_TRACE_FILE_MAGIC;
    char m[sizeof magic - 1];
    if (std::fread(m, 1, sizeof m, f) != sizeof m || std::memcmp(m, magic, sizeof m) != 0) {
        std::fprintf(stderr, "tracedump: %s: not a trace file\n", path.c_str());
        std::fclose(f);
        return false;
    }
    bool ok = true;
    unsigned char hdr[12];
    std::vector<unsigned char> data;
    for (long n = 0;; ++n) {
        const size_t got = std::fread(hdr, 1, sizeof hdr, f);
        if (got == 0) break;
        const uint32_t len = got == sizeof hdr ? tvo::get_be32(hdr + 8) : kMaxRecord + 1;
        if (len > kMaxRecord) {
            std::fprintf(stderr, "tracedump: %s: damaged after record %ld\n", path.c_str(), n);
            ok = false;
            break;
        }
        data.resize(len);
        if (len && std::fread(data.data(), 1, len, f) != len) {
            std::fprintf(stderr, "tracedump: %s: record %ld is cut short\n", path.c_str(), n);
            ok = false;
            break;
        }
        const int32_t id = static_cast<int32_t>(tvo::get_be32(hdr));
        const uint32_t lvl = tvo::get_be32(hdr + 4);
        const bool text = id == kTextId;
        const char *chars = reinterpret_cast<const char *>(data.data());
        AllocRec alloc;
        if (module == RAS_MTRACE_MODULE && decode_alloc(id, data.data(), len, alloc)) {
            if (json)
                std::printf("%s{\"module\":%ld,\"id\":%d,\"switch\":%u,\"level\":%u,\"len\":%u,%s}",
                            first ? "" : ",\n", module, id, lvl >> 8 & 0xff, lvl & 0xff, len,
                            alloc_json(alloc).c_str());
            else
                std::printf("%ld id=%d lvl=0x%x %s\n", module, id, lvl, alloc_text(alloc).c_str());
        } else if (json) {
            std::printf(
                "%s{\"module\":%ld,\"id\":%d,\"switch\":%u,\"level\":%u,\"len\":%u,\"%s\":%s}",
                first ? "" : ",\n", module, id, lvl >> 8 & 0xff, lvl & 0xff, len,
                text ? "text" : "hex",
                text ? json_field(chars, len).c_str()
                     : ("\"" + hex(data.data(), len) + "\"").c_str());
        } else if (text) {
            // Messages usually end in a newline of their own.
            const std::string t(chars, strnlen(chars, len));
            std::printf("%ld id=%d sw=%u lvl=%u %s%s", module, id, lvl >> 8 & 0xff, lvl & 0xff,
                        t.c_str(), !t.empty() && t.back() == '\n' ? "" : "\n");
        } else {
            std::printf("%ld id=%d lvl=0x%x len=%u %s\n", module, id, lvl, len,
                        hex(data.data(), len).c_str());
        }
        first = false;
    }
    std::fclose(f);
    return ok;
}

// The module numbers that have a file in dir, in order.
std::vector<long> modules_in(const std::string &dir) {
    std::vector<long> mods;
    DIR *d = opendir(dir.c_str());
    if (!d) return mods;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long m = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && std::strcmp(end, ".trc") == 0) mods.push_back(m);
    }
    closedir(d);
    std::sort(mods.begin(), mods.end());
    return mods;
}

void usage(FILE *f) {
    std::fprintf(f,
                 "usage: tracedump [--dir DIR] [--module N] [--json]\n"
                 "Prints the trace records the host trace service wrote to DIR/<module>.trc\n"
                 "(DIR defaults to $TVO_TRACE_DIR): text records as text, allocation records\n"
                 "(module 222) as call, pointers, size, caller and name, others as hex.\n"
                 "  --dir DIR   where the trace files are\n"
                 "  --module N  only module N (175 is the library's, 222 allocation tracing)\n"
                 "  --json      a JSON array of records\n");
}

bool parse(int argc, char **argv, Options &o) {
    if (const char *d = std::getenv("TVO_TRACE_DIR")) o.dir = d;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            o.json = true;
        } else if ((a == "--dir" || a == "--module") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "--dir") {
                o.dir = v;
                continue;
            }
            char *end = nullptr;
            errno = 0;
            o.module = std::strtol(v, &end, 10);
            if (errno || end == v || *end || o.module < 0 || o.module > 0x7fffffff) {
                std::fprintf(stderr, "tracedump: bad module number %s\n", v);
                return false;
            }
        } else {
            std::fprintf(stderr, "tracedump: unknown or incomplete argument %s (try --help)\n",
                         a.c_str());
            return false;
        }
    }
    if (o.dir.empty()) {
        std::fprintf(stderr, "tracedump: no trace directory: set TVO_TRACE_DIR or pass --dir\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
    Options o;
    if (!parse(argc, argv, o)) return 2;
    const std::vector<long> mods = o.module >= 0 ? std::vector<long>{o.module} : modules_in(o.dir);
    if (mods.empty()) {
        std::fprintf(stderr, "tracedump: no trace files in %s\n", o.dir.c_str());
        return 1;
    }
    bool ok = true, first = true;
    if (o.json) std::printf("[");
    for (const long m : mods)
        ok = dump_file(o.dir + "/" + std::to_string(m) + ".trc", m, o.json, first) && ok;
    if (o.json) std::printf("]\n");
    return ok ? 0 : 1;
}
