// Fuzzes tracedump's reader of the trace service's files: the input's
// first byte picks the module the file is for (175, the allocation records'
// 222, or another), the second whether the file opens with its magic, and
// the rest is the file. Its records are read one after another as tracedump
// reads them, and each is printed as text and as JSON.
//
// Checked: a record is read only when the buffer holds all of it, its
// header words are the file's (big-endian) and it points into the buffer;
// a length past the limit is damage and anything shorter waits for more;
// the text line holds printable ASCII only (whatever the file holds, nothing
// reaches a terminal raw); the JSON is one well-formed object whose text
// field, for a text record, gives back the stored bytes exactly (each byte
// one code point below 256).
#include "trace_file.h"

#include <tvo/host_control.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "trace_file fuzz: %s\n", what);
    std::abort();
}

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The bytes a JSON string decoded to UTF-8 stands for, when each code point
// is below 256.
bool latin1_bytes(const std::string &utf8, std::string *out) {
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            *out += static_cast<char>((c & 0x1F) << 6 | (utf8[++i] & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

void check_record(long module, const uint8_t *buf, size_t n, const tracedump::Record &r,
                  size_t used) {
    if (used != tracedump::kHeaderSize + r.len || used > n || r.len > tracedump::kMaxRecord ||
        r.data != buf + tracedump::kHeaderSize || static_cast<uint32_t>(r.id) != be32(buf) ||
        r.level != be32(buf + 4) || r.len != be32(buf + 8))
        fail("a record is not the file's");
    const std::string text = tracedump::record_text(module, r);
    for (const char c : text)
        if (c < 0x20 || c > 0x7e) fail("the text line holds a byte a terminal acts on");
    if (text.rfind(std::to_string(module) + " id=" + std::to_string(r.id) + " ", 0) != 0)
        fail("the text line does not start with module and id");

    tools::JsonWriter w;
    tracedump::record_json(w, module, r);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(w.text());
    } catch (const nlohmann::json::exception &) {
        fail("the JSON is not well formed");
    }
    if (!j.is_object() || j.value("module", -1L) != module || j.value("id", 0) != r.id ||
        j.value("len", -1L) != static_cast<long>(r.len))
        fail("the JSON's words are not the record's");
    if (j.contains("text")) {
        const void *nul = std::memchr(r.data, 0, r.len);
        const size_t stored = nul != nullptr ? static_cast<const uint8_t *>(nul) - r.data : r.len;
        std::string bytes;
        if (!j["text"].is_string() || !latin1_bytes(j["text"].get<std::string>(), &bytes) ||
            bytes != std::string(reinterpret_cast<const char *>(r.data), stored))
            fail("the JSON text is not the stored text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const long modules[] = {175, 222, 7};
    const long module = modules[data[0] % 3];
    const std::string magic = (data[1] & 1) ? TVO_TRACE_FILE_MAGIC : "";
    std::vector<uint8_t> file(magic.begin(), magic.end());
    file.insert(file.end(), data + 2, data + size);
    if (!tracedump::has_magic(file.data(), file.size())) {
        if (data[1] & 1) fail("the magic was not recognised");
        return 0;
    }
    for (size_t at = tracedump::magic_size(); at < file.size();) {
        // A private copy of what is left, so that a read past it shows.
        const std::vector<uint8_t> rest(file.begin() + static_cast<long>(at), file.end());
        tracedump::Record r;
        size_t used = 0;
        const tracedump::Parse p = tracedump::parse_record(rest.data(), rest.size(), &r, &used);
        const bool whole_header = rest.size() >= tracedump::kHeaderSize;
        const uint32_t len = whole_header ? be32(rest.data() + 8) : 0;
        if (p == tracedump::Parse::kDamaged) {
            if (!whole_header || len <= tracedump::kMaxRecord) fail("damage that is not");
            return 0;
        }
        if (p == tracedump::Parse::kNeedMore) {
            if (whole_header &&
                (len > tracedump::kMaxRecord || rest.size() >= tracedump::kHeaderSize + len))
                fail("waits for more although the record is whole");
            return 0;
        }
        if (!whole_header || len > tracedump::kMaxRecord ||
            rest.size() < tracedump::kHeaderSize + len)
            fail("a record read from less than all of it");
        check_record(module, rest.data(), rest.size(), r, used);
        at += used;
    }
    return 0;
}
