// TP:chance: its action row, the reading of its probability and seed, the
// seeded draw and the step the trigger path takes for a chance request.
// Integer arithmetic only, so that a seed makes the same decisions on the
// 32-bit big-endian controller as on a 64-bit host.
#include "client/chance.h"
#include "client/client.h"
#include "platform/debug.h"

namespace ruved::detail {
namespace {

constexpr uint32_t kBillion = 1000000000u;
// Nine decimals match kBillion: one unit in the last place is one part per billion, so no accepted
// probability is rounded.
constexpr int kMaxDecimals = 9;

// Output k of splitmix64 seeded with seed.
uint64_t splitmix64(uint64_t seed, uint32_t k) {
    // The state for output k is computed directly, without stepping through earlier outputs. k is
    // widened before the add, so the largest k does not wrap to 0.
    uint64_t z = seed + (uint64_t{k} + 1) * 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const tp_actblk chance_actions[] = {
    {"TP:chance", nullptr},
    {nullptr, nullptr},
};

bool parse_chance(std::string_view text, uint32_t *ppb) {
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // Either side of the dot may be empty but not both: "1." and ".5" pass, "." and "" do not.
    if (whole.size() > 1 || (whole.empty() && frac.empty())) return false;
    if (frac.size() > static_cast<size_t>(kMaxDecimals)) return false;
    if (!whole.empty() && !is_digit(whole[0])) return false;
    uint64_t value = whole.empty() ? 0 : static_cast<uint64_t>(whole[0] - '0');
    int places = 0;
    for (const char c : frac) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        ++places;
    }
    // Scales to nine places: "0.25" leaves 25 after two, and seven more tens give 250000000. At
    // most ten digits are read, so 64 bits cannot overflow.
    for (; places < kMaxDecimals; ++places) value *= 10;
    if (value > kBillion) return false;
    *ppb = static_cast<uint32_t>(value);
    return true;
}

bool parse_seed(std::string_view text, uint64_t *seed) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since the product could wrap. With value 1844674407370955161,
        // digit 5 gives exactly 2^64-1 and passes; digit 6 lowers the limit to 1844674407370955160
        // and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *seed = value;
    return true;
}

bool chance_draw(uint64_t seed, uint32_t k, uint32_t ppb) {
    // The remainder is at most 999999999, so ppb 0 never fires and ppb 10^9 always does.
    return splitmix64(seed, k) % kBillion < ppb;
}

bool parse_chance_args(int32_t argc, char *const *argv, ChanceArgs *out, const char **why) {
    if (argc < 3 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr ||
        argv[2] == nullptr) {
        *why = "TP:chance takes P SEED ACTION [ARG...]";
        return false;
    }
    if (!parse_chance(argv[0], &out->ppb)) {
        *why = "the probability is not a number from 0 to 1 (at most nine decimals)";
        return false;
    }
    if (!parse_seed(argv[1], &out->seed)) {
        *why = "the seed is not a whole number from 0 to 2^64-1";
        return false;
    }
    // Points into argv without copying, so it is valid only as long as argv's strings are.
    out->action = argv[2];
    return true;
}

const tp_actblk *chance_step(tp_actparms *pblk, uint32_t handle, int32_t *first_arg) {
    ChanceArgs args;
    const char *why = nullptr;
    if (!parse_chance_args(pblk->ap_argv != nullptr ? pblk->ap_argc : 0, pblk->ap_argv, &args,
                           &why)) {
        TP_DBG(7, "%s: %s\n", pblk->ap_id, why);
        return nullptr;
    }
    // The draw is used up whether or not it fires, which keeps k in step with the seed's sequence;
    // bad arguments return earlier and use none.
    const uint32_t k = pblk->ap_draws++;
    const bool fires = chance_draw(args.seed, k, args.ppb);
    TP_DBG(5, "TP:chance %s draw %u: %s\n", pblk->ap_id, k, fires ? "fire" : "pass");
    if (!fires) return nullptr;
    const tp_actblk *inner = tp_action_find(handle, args.action, TP_FIND_PREFIX);
    // A nested TP:chance is refused because its row has no function to call.
    if (inner == nullptr || is_chance(inner)) {
        TP_DBG(7, "TP:chance %s: no action %s to fire\n", pblk->ap_id, args.action);
        return nullptr;
    }
    *first_arg = 3;
    return inner;
}

}  // namespace ruved::detail
