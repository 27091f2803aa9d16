// The JSON the tools print, written one way: {"key": value, "key": [1, 2]}
// on one line, texts quoted by json_text. The writer places the commas and
// colons and checks the nesting; a tool only says what comes next.
#pragma once

#include "json_text.h"

#include <concepts>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

class JsonWriter {
public:
    JsonWriter &begin_object() { return open('{'); }
    JsonWriter &end_object() { return close('}'); }
    JsonWriter &begin_array() { return open('['); }
    JsonWriter &end_array() { return close(']'); }
    // The name of the next member of the open object.
    JsonWriter &key(std::string_view k);

    JsonWriter &value(std::string_view s) { return raw(json_text(s)); }
    JsonWriter &value(const char *s) { return s == nullptr ? null() : value(std::string_view(s)); }
    JsonWriter &value(const std::string &s) { return value(std::string_view(s)); }
    JsonWriter &value(bool b) { return raw(b ? "true" : "false"); }
    template <std::integral Int>
    requires(!std::same_as<Int, bool>) JsonWriter &value(Int n) { return raw(std::to_string(n)); }
    JsonWriter &null() { return raw("null"); }
    // The value, or null when there is none.
    template <typename T>
    JsonWriter &value(const std::optional<T> &v) {
        return v ? value(*v) : null();
    }

    // key(k) then value(v).
    template <typename T>
    JsonWriter &field(std::string_view k, const T &v) {
        key(k);
        return value(v);
    }

    // The document so far (since the last flush); complete once every
    // object and array is closed.
    const std::string &text() const { return out_; }
    bool complete() const { return levels_.empty() && started_; }
    // Writes what is written so far to f and forgets it, so that a long
    // document need not be held whole.
    void flush(FILE *f);
    // Writes the rest of the complete document and a newline to f.
    void print(FILE *f);

private:
    JsonWriter &open(char c);
    JsonWriter &close(char c);
    JsonWriter &raw(std::string_view v);
    void before_value();

    struct Level {
        char close;          // '}' or ']'
        bool empty = true;   // nothing written inside yet
        bool keyed = false;  // in an object: a key waits for its value
    };
    std::string out_;
    std::vector<Level> levels_;
    bool started_ = false;
};

// The document a tool prints on standard output when it fails with --json:
// {"error": why, "exit": code}.
std::string json_error(std::string_view why, int code);

}  // namespace tools
