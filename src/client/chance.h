// TP:chance, the wrapper action that lets a request fire with a probability:
// armed with the arguments "P SEED ACTION [ARG...]", each hit that the
// request's delay/count/repeat schedule lets through fires ACTION with its
// arguments with probability P. The decision is made on the trigger path
// under tpr_lock, before the hit counts as a trigger, so a hit that loses
// its draw is neither counted, logged nor acted on.
//
// Draw k of a request (k = 0, 1, ...; the request's ap_draws) fires when
// splitmix64 seeded with SEED gives, as its k-th output u, u mod 10^9 below
// P in parts per billion: the same seed replays the same decisions on every
// host, and a harness can compute them itself.
#pragma once

#include "registry/registry.h"

#include <cstdint>
#include <string_view>

namespace ruved::detail {

// {"TP:chance", no function}, then the end row. Filed for every handle with
// the library's other actions; the trigger path runs the draw itself and
// then the wrapped action, so the row's function is never called.
extern const tp_actblk chance_actions[];

inline bool is_chance(const tp_actblk *a) { return a == &chance_actions[0]; }

// Parts per billion of a probability written "0", "1", "0.25", ".5" or
// "1.0" (at most nine decimals, no sign, no exponent); false for anything
// else or a value above 1.
bool parse_chance(std::string_view text, uint32_t *ppb);

// A seed written as a decimal number up to 2^64 - 1; false otherwise.
bool parse_seed(std::string_view text, uint64_t *seed);

// Whether draw k of a request seeded with seed fires at ppb parts per billion.
bool chance_draw(uint64_t seed, uint32_t k, uint32_t ppb);

// The arguments of TP:chance read: probability, seed and the wrapped
// action's id (argv[2]); its own arguments follow from argv[3].
struct ChanceArgs {
    uint32_t ppb = 0;
    uint64_t seed = 0;
    const char *action = nullptr;
};

// Reads argv as TP:chance arguments; false, with *why saying what is wrong,
// when they are not "P SEED ACTION [ARG...]".
bool parse_chance_args(int32_t argc, char *const *argv, ChanceArgs *out, const char **why);

// The trigger path's step for a chance request whose schedule let this hit
// through: makes the request's next draw and, when it fires, returns the
// wrapped action (found among handle's actions) with *first_arg the index of
// its first argument in ap_argv. Null when the draw does not fire, or when
// the arguments are bad or name no action (traced at level 7: nothing is
// injected, so nothing counts as fired).
const tp_actblk *chance_step(tp_actparms *pblk, uint32_t handle, int32_t *first_arg)
    REQUIRES(registry_mutex);

}  // namespace ruved::detail
