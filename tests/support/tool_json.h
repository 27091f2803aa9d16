// Reading the tools' JSON in tests with a real parser: a document must be
// the whole of standard output, exactly one JSON value.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

using nlohmann::json;

// The one JSON document text holds; a test failure (and null) otherwise.
inline json one_document(const std::string &text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "not one JSON document:\n" << text;
        return nullptr;
    }
    return j;
}

// One JSON document per line (a collector's records as they come).
inline std::vector<json> documents_per_line(const std::string &text) {
    std::vector<json> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(one_document(line));
    return v;
}

// A text of bytes as JSON keeps it (each byte one code point below 256),
// back to those bytes.
inline std::string bytes_of(const json &j) {
    std::string out;
    const std::string s = j.get<std::string>();  // UTF-8
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
            out += static_cast<char>((c & 0x1f) << 6 | (static_cast<unsigned char>(s[++i]) & 0x3f));
        } else {
            ADD_FAILURE() << "a code point above 255 in " << s;
            return out;
        }
    }
    return out;
}

}  // namespace tooltest
