// The grammar of start-up arming: the text of RUVED_ARM, or of the file
// RUVED_ARM_FILE names, read into entries that each arm one test point.
//
//   text    = entry { (";" | newline) entry }      "#" starts a comment to the line's end
//   entry   = POINT "=" ACTION [ "(" [ ARG { "," ARG } ] ")" ] { "," OPTION }
//   OPTION  = "delay=" N | "count=" N | "repeat=" N | "target=" TARGET
//           | "chance=" P | "seed=" SEED
//
// Blanks around words are allowed. delay >= 0 (default 0), count >= 1 (1),
// repeat >= -1 (0, -1 for ever) mean what they mean to the activate command;
// target limits the entry to the target of that id (default: every target
// the process registers); chance=P (0 to 1) with seed=SEED arms the action
// through TP:chance. An arg is printable ASCII with no blank and none of
// ",;()#". Pure: the parser reads only its text, and never fails as a
// whole; an entry it cannot read becomes an error naming the entry.
#pragma once

#include <ruved/tp_cmd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruved::detail {

// The activate command's limits that an entry must keep to.
inline constexpr size_t kArmArgText = 63;  // argument text, blanks included
inline constexpr size_t kArmMaxArgs = TP_ARGC_MAX;
// A seed chosen for an entry that gives none is below 2^32: at most this
// many digits.
inline constexpr size_t kChosenSeedDigits = 10;
// A text longer than this is refused whole.
inline constexpr size_t kArmTextMax = 65536;

// Where an entry stands in its text, both from 1: its place among the
// entries (blank ones and comments not counted) and its line.
struct ArmPlace {
    int number = 0;
    int line = 0;
    bool operator==(const ArmPlace &) const = default;
};

struct ArmEntry {
    ArmPlace at;
    std::string point;
    std::string action;
    std::vector<std::string> args;
    int32_t delay = 0;
    int32_t count = 1;
    int32_t repeat = 0;
    std::string target;   // empty: every target of the process
    std::string chance;   // the probability as written; empty: no chance
    uint64_t seed = 0;    // meaningful when seeded
    bool seeded = false;  // seed= was given (or chosen since)

    // The action id and the argument words the activate command carries:
    // the entry's own, or TP:chance with "P SEED ACTION ARG..." in front.
    std::string command_action() const;
    std::vector<std::string> command_args() const;
    bool operator==(const ArmEntry &) const = default;
};

struct ArmError {
    ArmPlace at;         // number 0 when the whole text is refused
    std::string text;    // the entry as written, trimmed
    std::string reason;  // what is wrong, in a few words
};

struct ArmList {
    std::vector<ArmEntry> entries;
    std::vector<ArmError> errors;
};

// Reads text: every entry that follows the grammar, and an error for every
// one that does not. A text over kArmTextMax bytes is one error (number 0).
ArmList parse_arm_list(std::string_view text);

// The entry written in the grammar, defaults left out: it reads back as
// the same entry.
std::string format_arm_entry(const ArmEntry &e);

}  // namespace ruved::detail
