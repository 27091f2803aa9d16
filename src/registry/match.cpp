// The eight match types that compare two identifiers: 0 no match, 1 id1
// abbreviates id2, 2 full match. Each rule is a small function; tp_match
// picks one from a table indexed by the type.
#include "registry/registry.h"
#include "platform/debug.h"

#include <array>
#include <cstring>

using namespace ruved::detail;

namespace {

constexpr int32_t kNone = 0, kPartial = 1, kFull = 2;

const char *colon_in(const char *s) { return std::strchr(s, ':'); }

// id1 is id2, or id2 followed by exactly one more field.
int32_t field_match(const char *id1, size_t len1, const char *id2, size_t len2) {
    if (std::strncmp(id1, id2, len2) != 0) return kNone;
    if (len1 == len2) return kFull;
    if (len1 < len2) return kNone;
    const char *rest = id1 + len2;
    return rest[0] == ':' && colon_in(rest + 1) == nullptr ? kFull : kNone;
}

// id1 abbreviates id2; naming the whole first field of id2 counts as full.
int32_t prefix_match(const char *id1, size_t len1, const char *id2, size_t len2) {
    if (std::strncmp(id2, id1, len1) != 0) return kNone;
    if (len1 == len2) return kFull;
    if (len1 > len2) return kNone;
    const char *rest = id2 + len1;
    const char *c = colon_in(rest);
    if (c != nullptr && colon_in(c + 1) != nullptr) return kNone;
    if (rest[0] == ':') return kFull;
    return kPartial;
}

int32_t exact_match(const char *id1, size_t, const char *id2, size_t) {
    return std::strcmp(id1, id2) == 0 ? kFull : kNone;
}

// id1 abbreviates id2 within id2's last field ("TP:sleep" of "TP:sleepms").
int32_t action_prefix_match(const char *id1, size_t len1, const char *id2, size_t len2) {
    if (std::strncmp(id2, id1, len1) != 0) return kNone;
    if (len1 == len2) return kFull;
    if (len1 == 0 || len1 > len2) return kNone;
    return colon_in(id2 + len1) == nullptr ? kPartial : kNone;
}

// id1 is a pattern: "*" matches any non-empty id, "F:*" any id in field F
// with something after the ':'. A pattern without '*' matches nothing.
int32_t wild_match(const char *id1, size_t len1, const char *id2, size_t len2) {
    if (len1 == 0 || len1 > len2 || id1[len1 - 1] != '*') return kNone;
    if (len1 == 1) return kFull;
    if (len1 == 2 || id1[len1 - 2] != ':') return kNone;
    return std::strncmp(id1, id2, len1 - 1) == 0 ? kPartial : kNone;
}

int32_t never_match(const char *, size_t, const char *, size_t) { return kNone; }

using Rule = int32_t (*)(const char *, size_t, const char *, size_t);

constexpr std::array<Rule, 8> kRules = {
    field_match,          // TP_MATCH_TPID
    prefix_match,         // TP_MATCH_TPPREFIX
    exact_match,          // TP_MATCH_EXACT
    field_match,          // TP_MATCH_REQ
    prefix_match,         // TP_MATCH_REQPREFIX
    action_prefix_match,  // TP_MATCH_ACTPREFIX
    wild_match,           // TP_MATCH_WILD
    never_match,          // TP_MATCH_NONE
};
static_assert(kRules.size() == TP_MATCH_NONE + 1, "one rule per match type");

}  // namespace

extern "C" {

RUVED_API int32_t tp_match(int32_t type, const char *id1, const char *id2) {
    TP_ASSERT_OR_RETURN(id1 != nullptr, kNone, "id1");
    TP_ASSERT_OR_RETURN(id2 != nullptr, kNone, "id2");
    if (type < 0 || type > TP_MATCH_NONE) {
        TP_ASSERT_FAILED("0 && \"Unknown match type\"");
        return kNone;
    }
    return kRules[static_cast<size_t>(type)](id1, std::strlen(id1), id2, std::strlen(id2));
}

}  // extern "C"
