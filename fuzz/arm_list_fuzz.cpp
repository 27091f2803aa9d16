// Fuzzes the start-up arming grammar: an input is the whole text of
// RUVED_ARM (or of its file). Every entry read must keep to what the
// activate command accepts, must read back as itself from its canonical
// form, and entries and errors must come in the order of the text. The
// entries are then armed on a target of the small registry (fuzz_fixture.h)
// through the command path: every entry that names one of its actions
// plainly must be armed, and the registry must stay consistent.
#include "fuzz_fixture.h"

#include "client/startup_arm.h"

#include <cstring>
#include <string_view>

namespace {

using namespace ruved::detail;

[[noreturn]] void fail(const char *what) { fuzzfix::fail("arm_list", what); }

std::FILE *sink = nullptr;

bool id_ok(const std::string &s, size_t limit) {
    return !s.empty() && s.size() < limit && tp_valid_id(s.c_str());
}

void check_entry(const ArmEntry &e) {
    if (!id_ok(e.point, TP_SSIZE) || !id_ok(e.action, TP_SSIZE)) fail("an id the command refuses");
    if (!e.target.empty() && !id_ok(e.target, TP_TARGET_SSIZE))
        fail("a target the command refuses");
    if (e.delay < 0 || e.count < 1 || e.repeat < -1) fail("a schedule the command refuses");
    const std::vector<std::string> words = e.command_args();
    size_t chars = words.empty() ? 0 : words.size() - 1;
    for (const std::string &w : words) {
        if (w.empty() || w.find(' ') != std::string::npos)
            fail("an argument the split would change");
        chars += w.size();
    }
    if (words.size() > kArmMaxArgs || chars > kArmArgText)
        fail("arguments past the command's room");
    ArmList again = parse_arm_list(format_arm_entry(e));
    if (again.entries.size() != 1 || !again.errors.empty())
        fail("canonical form does not read back");
    again.entries[0].at = e.at;
    if (!(again.entries[0] == e)) fail("canonical form reads back as another entry");
}

// Whether e arms on swA:0 for certain: a plain action of its own, no chance.
bool must_arm(const ArmEntry &e) {
    if (!e.chance.empty() || (!e.target.empty() && e.target != "swA:0")) return false;
    for (const tp_actblk *t : {fuzzfix::actions1, fuzzfix::actions_all})
        for (; t->tpa_name != nullptr; ++t)
            if (e.action == t->tpa_name) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzfix::setup_process("arm_list");
    sink = std::fopen("/dev/null", "w");
    return sink != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const ArmList list = parse_arm_list(text);
    int last = 0;
    size_t e = 0, x = 0;
    while (e < list.entries.size() || x < list.errors.size()) {
        const bool entry =
            x == list.errors.size() ||
            (e < list.entries.size() && list.entries[e].at.number < list.errors[x].at.number);
        const ArmPlace at = entry ? list.entries[e++].at : list.errors[x++].at;
        if (size <= kArmTextMax && at.number != last + 1) fail("entries out of order");
        last = at.number;
    }
    for (const ArmEntry &entry : list.entries) check_entry(entry);

    fuzzfix::fresh_small_registry();
    int expected = 0;
    for (const ArmEntry &entry : list.entries) expected += must_arm(entry);
    if (arm_entries(list.entries, "RUVED_ARM", false, fuzzfix::kH1, "swA:0", sink) < expected)
        fail("an entry naming one of the target's actions was not armed");
    fuzzfix::after_command("arm_list");
    return 0;
}
