// The tools' JSON writer: see json_writer.h. A misuse (a value where a key
// belongs, a close that matches nothing) is a fault of the tool itself and
// stops it, so that no tool prints a document that does not parse.
#include "json_writer.h"

#include <cstdlib>

namespace tools {
namespace {

[[noreturn]] void misuse(const char *what) {
    std::fprintf(stderr, "JsonWriter: %s\n", what);
    std::abort();
}

}  // namespace

void JsonWriter::before_value() {
    if (levels_.empty()) {
        if (started_) misuse("a second document");
        started_ = true;
        return;
    }
    Level &l = levels_.back();
    if (l.close == '}') {
        if (!l.keyed) misuse("a value without its key");
        l.keyed = false;
        return;
    }
    if (!l.empty) out_ += ", ";
    l.empty = false;
}

JsonWriter &JsonWriter::key(std::string_view k) {
    if (levels_.empty() || levels_.back().close != '}' || levels_.back().keyed)
        misuse("a key outside an object");
    Level &l = levels_.back();
    if (!l.empty) out_ += ", ";
    l.empty = false;
    l.keyed = true;
    out_ += json_text(k);
    out_ += ": ";
    return *this;
}

JsonWriter &JsonWriter::raw(std::string_view v) {
    before_value();
    out_ += v;
    return *this;
}

JsonWriter &JsonWriter::open(char c) {
    before_value();
    out_ += c;
    levels_.push_back({c == '{' ? '}' : ']'});
    return *this;
}

JsonWriter &JsonWriter::close(char c) {
    if (levels_.empty() || levels_.back().close != c || levels_.back().keyed)
        misuse("a close that matches nothing open");
    levels_.pop_back();
    out_ += c;
    return *this;
}

void JsonWriter::flush(FILE *f) {
    std::fwrite(out_.data(), 1, out_.size(), f);
    out_.clear();
}

void JsonWriter::print(FILE *f) {
    if (!complete()) misuse("printing an unfinished document");
    out_ += '\n';
    flush(f);
    std::fflush(f);
}

std::string json_error(std::string_view why, int code) {
    JsonWriter w;
    w.begin_object().field("error", why).field("exit", code).end_object();
    return w.text();
}

}  // namespace tools
