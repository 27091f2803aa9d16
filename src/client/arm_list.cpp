// Reading start-up arming text into entries (grammar in arm_list.h). Every
// check that the activate command makes of its parameters is made here as
// well, so that an entry read without error is one the command accepts; what
// depends on the target (whether the action exists) is checked when the
// entry is armed.
#include "client/arm_list.h"
#include "client/chance.h"
#include "registry/registry.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace ruved::detail {
namespace {

// Newline is absent because parse_arm_list already cuts pieces there; carriage return is included
// so that lines ending in CR LF read the same.
constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view trim(std::string_view s) {
    const size_t from = s.find_first_not_of(kBlanks);
    // This check must come first: with npos as the start, the substr below would throw.
    if (from == std::string_view::npos) return {};
    return s.substr(from, s.find_last_not_of(kBlanks) - from + 1);
}

// The pieces of text between commas, each trimmed.
std::vector<std::string_view> split_commas(std::string_view s) {
    // The pieces are views into the caller's text, so they live only as long as it does. Empty
    // pieces are kept for the callers to refuse: "a,,b" gives three pieces, and an empty text
    // gives one empty piece.
    std::vector<std::string_view> out;
    for (size_t from = 0;;) {
        const size_t comma = s.find(',', from);
        // At the last piece comma is npos, and substr clamps the huge count to the end of the
        // text.
        out.push_back(trim(s.substr(from, comma - from)));
        if (comma == std::string_view::npos) return out;
        from = comma + 1;
    }
}

// Characters of a test point, action or target id, as the activate command
// checks them, and its length limit.
bool is_id(std::string_view s, size_t limit) {
    // An id as long as the limit is refused too, so the longest one accepted has limit - 1
    // characters.
    if (s.empty() || s.size() >= limit) return false;
    for (const char c : s)
        if (!is_id_char(c) && c != ':' && c != '*') return false;
    return true;
}

bool is_arg(std::string_view s) {
    if (s.empty()) return false;
    // Bytes above 0x7F fail whichever way char is signed: as negative values they are below the
    // blank, as positive ones above '~'.
    for (const char c : s)
        if (c <= ' ' || c > '~' || std::string_view(",;()#").find(c) != std::string_view::npos)
            return false;
    return true;
}

bool parse_int32(std::string_view s, int32_t *out) {
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text such as "12x", and ec catches overflow. The emptiness
    // test comes before s[0] is read. On failure *out keeps its old value.
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || s[0] == '+') return false;
    *out = v;
    return true;
}

// Reads the options after the action into e; the reason of the first one
// that is wrong, or null.
const char *read_options(std::string_view text, ArmEntry *e) {
    bool seen[6] = {};
    // A key's position here is its index in seen and its case in the switch below, so the three
    // must change together.
    constexpr std::string_view kKeys[] = {"delay", "count", "repeat", "target", "chance", "seed"};
    for (const std::string_view opt : split_commas(text)) {
        const size_t eq = opt.find('=');
        if (opt.empty()) return "an empty option (two commas, or one at the end)";
        if (eq == std::string_view::npos) return "an option without '=' (KEY=VALUE)";
        const std::string_view key = trim(opt.substr(0, eq)), value = trim(opt.substr(eq + 1));
        size_t k = 0;
        while (k < std::size(kKeys) && kKeys[k] != key) ++k;
        // This return also keeps k within seen, which has no slot for an unknown key.
        if (k == std::size(kKeys))
            return "an unknown option (delay, count, repeat, target, chance or seed)";
        if (seen[k]) return "an option given twice";
        seen[k] = true;
        switch (k) {
            case 0:
                // An out-of-range number may already be stored in e when the reason is returned;
                // parse_arm_list then drops the entry.
                if (!parse_int32(value, &e->delay) || e->delay < 0)
                    return "delay is not a whole number from 0 to 2147483647";
                break;
            case 1:
                if (!parse_int32(value, &e->count) || e->count < 1)
                    return "count is not a whole number from 1 to 2147483647";
                break;
            case 2:
                if (!parse_int32(value, &e->repeat) || e->repeat < -1)
                    return "repeat is not a whole number from -1 to 2147483647";
                break;
            case 3:
                if (!is_id(value, TP_TARGET_SSIZE)) return "target is not a target id";
                e->target = value;
                break;
            case 4: {
                // The parsed value serves only as a check; the entry keeps the text as written,
                // which is what command_args passes on.
                uint32_t ppb = 0;
                if (!parse_chance(value, &ppb))
                    return "chance is not a number from 0 to 1 (at most nine decimals)";
                e->chance = value;
                break;
            }
            default:
                if (!parse_seed(value, &e->seed))
                    return "seed is not a whole number from 0 to 2^64-1";
                e->seeded = true;
                break;
        }
    }
    // Checked after the loop because options come in any order: "seed=7,chance=0.5" is fine.
    if (e->seeded && e->chance.empty()) return "seed= without chance=";
    return nullptr;
}

// Reads one trimmed, non-empty entry into e; the reason it cannot be read,
// or null.
const char *read_entry(std::string_view text, ArmEntry *e) {
    // Only the first '=' separates point from action; later ones belong to arguments or options.
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return "no '=' between the point and the action";
    e->point = trim(text.substr(0, eq));
    if (!is_id(e->point, TP_SSIZE)) return "the point is not a test point id";
    std::string_view rest = text.substr(eq + 1);
    // Whichever comes first decides: in "P=A(1,2),delay=5" the search stops at '(', so the comma
    // between 1 and 2 isn't taken for the start of the options.
    const size_t stop = rest.find_first_of("(,");
    e->action = trim(rest.substr(0, stop));
    if (!is_id(e->action, TP_SSIZE)) return "the action is not an action id";
    if (stop != std::string_view::npos && rest[stop] == '(') {
        // An argument cannot contain ')', so the first one closes the list.
        const size_t close = rest.find(')', stop);
        if (close == std::string_view::npos) return "no ')' after the arguments";
        // "A()" and "A( )" mean no arguments. Without this test split_commas would return one
        // empty piece, and is_arg would refuse it.
        if (const std::string_view inner = rest.substr(stop + 1, close - stop - 1);
            !trim(inner).empty()) {
            for (const std::string_view arg : split_commas(inner)) {
                if (!is_arg(arg))
                    return "an argument that is empty, or holds a blank, one of ,;()# or a "
                           "character that is not printable ASCII";
                e->args.emplace_back(arg);
            }
        }
        rest = trim(rest.substr(close + 1));
        if (!rest.empty() && rest[0] != ',') return "text after ')' that is not an option";
    } else {
        rest = stop != std::string_view::npos ? rest.substr(stop) : std::string_view{};
    }
    // rest is empty or the comma before the options.
    if (!rest.empty())
        if (const char *why = read_options(rest.substr(1), e)) return why;
    // The limits apply to the words the command will carry, so chance uses up three of them. The
    // length counts one blank between words: "0.5 7 A x" is 6 characters plus 3 blanks, 9 in all.
    const std::vector<std::string> words = e->command_args();
    size_t chars = words.empty() ? 0 : words.size() - 1;
    for (const std::string &w : words) chars += w.size();
    // A seed still to be chosen takes up to kChosenSeedDigits characters.
    if (!e->chance.empty() && !e->seeded) chars += kChosenSeedDigits - 1;
    if (words.size() > kArmMaxArgs) return "more than 16 action arguments";
    if (chars > kArmArgText) return "action arguments longer than 63 characters";
    return nullptr;
}

}  // namespace

// Goes together with command_args: when chance is set, the entry's own action moves into the
// argument words.
std::string ArmEntry::command_action() const { return chance.empty() ? action : "TP:chance"; }

std::vector<std::string> ArmEntry::command_args() const {
    if (chance.empty()) return args;
    // The "0" holds the place of a seed not yet chosen. read_entry has counted that one character,
    // which is why it adds kChosenSeedDigits - 1.
    std::vector<std::string> words{chance, seeded ? std::to_string(seed) : "0", action};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

ArmList parse_arm_list(std::string_view text) {
    ArmList out;
    if (text.size() > kArmTextMax) {
        out.errors.push_back({{0, 0}, "", "longer than 65536 bytes"});
        return out;
    }
    ArmPlace place{0, 1};
    // at may equal the text's size, where substr still yields an empty piece; end + 1 then passes
    // the size and ends the loop.
    for (size_t at = 0; at <= text.size();) {
        // One piece: up to ';', a newline or the end, a comment cut off.
        size_t end = std::min(text.find_first_of(";\n", at), text.size());
        std::string_view piece = text.substr(at, end - at);
        if (const size_t hash = piece.find('#'); hash != std::string_view::npos) {
            piece = piece.substr(0, hash);
            // A comment also swallows any ';' up to the line's end: in "A=B # x; C=D" the second
            // entry is not read.
            end = std::min(text.find('\n', at + hash), text.size());
        }
        at = end + 1;
        piece = trim(piece);
        if (!piece.empty()) {
            // Numbered before it is read, so entries with errors take a number too.
            ++place.number;
            ArmEntry e;
            e.at = place;
            if (const char *why = read_entry(piece, &e))
                out.errors.push_back({place, std::string(piece), why});
            else
                out.entries.push_back(std::move(e));
        }
        // Counted after the piece is handled, so an entry carries the number of the line it stands
        // on, not the next.
        if (end < text.size() && text[end] == '\n') ++place.line;
    }
    return out;
}

std::string format_arm_entry(const ArmEntry &e) {
    std::string s = e.point + "=" + e.action;
    if (!e.args.empty()) {
        s += '(';
        for (size_t i = 0; i < e.args.size(); ++i) s += (i ? "," : "") + e.args[i];
        s += ')';
    }
    if (e.delay != 0) s += ",delay=" + std::to_string(e.delay);
    if (e.count != 1) s += ",count=" + std::to_string(e.count);
    if (e.repeat != 0) s += ",repeat=" + std::to_string(e.repeat);
    if (!e.chance.empty()) s += ",chance=" + e.chance;
    // Tests seeded rather than the value, since seed=0 can be given explicitly.
    if (e.seeded) s += ",seed=" + std::to_string(e.seed);
    if (!e.target.empty()) s += ",target=" + e.target;
    return s;
}

}  // namespace ruved::detail
