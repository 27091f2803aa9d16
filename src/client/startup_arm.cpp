// Start-up arming (startup_arm.h): reading RUVED_ARM and RUVED_ARM_FILE once,
// giving a chance entry without a seed one of its own (said on standard
// error, so that the run can be replayed), and arming the entries of a new
// target through tp_command. The settings are the operator's, but their text
// still reaches a terminal escaped. The set of targets already armed has a
// lock of its own, never held with tpr_lock or across a command.
#include "client/startup_arm.h"
#include "client/chance.h"
#include "platform/small_file.h"

#include <ruved/tp_cmd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

namespace ruved::detail {
namespace {

constexpr size_t kShownMax = 160;  // characters of an entry shown in a message

struct Source {
    std::string name;  // "RUVED_ARM" or "RUVED_ARM_FILE <path>"
    bool by_line;      // entries named by their line (a file) or their number
    std::vector<ArmEntry> entries;

    // How a message names the entry at place.
    std::string entry(ArmPlace place) const {
        return name + (by_line ? " line " + std::to_string(place.line)
                               : " entry " + std::to_string(place.number));
    }
};

// s with anything but printable ASCII as \xNN, cut to kShownMax characters.
std::string shown(std::string_view s) {
    std::string out;
    for (const char c : s.substr(0, kShownMax)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    if (s.size() > kShownMax) out += "...";
    return out;
}

// A seed below 2^32 that differs between processes and between entries.
uint64_t chosen_seed(int number) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t z = static_cast<uint64_t>(ts.tv_nsec) ^ static_cast<uint64_t>(ts.tv_sec) << 30 ^
                 static_cast<uint64_t>(getpid()) << 44 ^ static_cast<uint64_t>(number);
    z *= 0x9E3779B97F4A7C15u;
    return (z ^ z >> 32) & 0xFFFFFFFFu;
}

void add_source(std::vector<Source> &out, Source src, std::string_view text) {
    ArmList list = parse_arm_list(text);
    for (const ArmError &e : list.errors) {
        if (e.at.number == 0)
            std::fprintf(stderr, "ruved: %s not armed: %s\n", src.name.c_str(), e.reason.c_str());
        else
            std::fprintf(stderr, "ruved: %s \"%s\" not armed: %s\n", src.entry(e.at).c_str(),
                         shown(e.text).c_str(), e.reason.c_str());
    }
    for (ArmEntry &e : list.entries) {
        if (e.chance.empty() || e.seeded) continue;
        e.seed = chosen_seed(e.at.number);
        e.seeded = true;
        std::fprintf(stderr, "ruved: %s draws with seed %llu (to replay: %s)\n",
                     src.entry(e.at).c_str(), static_cast<unsigned long long>(e.seed),
                     shown(format_arm_entry(e)).c_str());
    }
    src.entries = std::move(list.entries);
    out.push_back(std::move(src));
}

std::vector<Source> load_sources() {
    std::vector<Source> out;
    if (const char *text = std::getenv("RUVED_ARM"); text != nullptr && *text != '\0')
        add_source(out, {"RUVED_ARM", false, {}}, text);
    if (const char *path = std::getenv("RUVED_ARM_FILE"); path != nullptr && *path != '\0') {
        const std::string name = std::string("RUVED_ARM_FILE ") + shown(path);
        std::string text, why;
        if (read_small_file(path, kArmTextMax, &text, &why))
            add_source(out, {name, true, {}}, text);
        else
            std::fprintf(stderr, "ruved: %s not armed: %s\n", name.c_str(), why.c_str());
    }
    return out;
}

// The process's entries, read once; kept for the life of the process.
const std::vector<Source> &process_sources() {
    static const std::vector<Source> *sources = new std::vector<Source>(load_sources());
    return *sources;
}

Mutex armed_mutex;
std::vector<std::string> armed_targets GUARDED_BY(armed_mutex);

// True the first time it is asked for tid.
bool first_arming(const char *tid) EXCLUDES(armed_mutex) {
    MutexLock lock(armed_mutex);
    for (const std::string &t : armed_targets)
        if (t == tid) return false;
    armed_targets.emplace_back(tid);
    return true;
}

// Why e cannot be armed under handle, or empty: its action, and for a
// chance request the action it wraps, must be handle's.
std::string refusal(const ArmEntry &e, uint32_t handle, const char *tid) EXCLUDES(registry_mutex) {
    RegistryLock lock;
    const tp_actblk *act = tp_action_find(handle, e.action.c_str(), TP_FIND_PREFIX);
    if (act == nullptr)
        return "no action " + e.action + " for " + tid + " (tpcmd " + tid +
               " show actions lists them)";
    if (!is_chance(act)) return {};
    if (!e.chance.empty()) return "TP:chance cannot be given a chance= of its own";
    std::vector<char *> argv;
    for (const std::string &a : e.args) argv.push_back(const_cast<char *>(a.c_str()));
    ChanceArgs args;
    const char *why = nullptr;
    if (!parse_chance_args(static_cast<int32_t>(argv.size()), argv.data(), &args, &why)) return why;
    const tp_actblk *inner = tp_action_find(handle, args.action, TP_FIND_PREFIX);
    if (inner == nullptr || is_chance(inner))
        return std::string("no action ") + args.action + " for TP:chance to fire";
    return {};
}

// Whether a list of handle names point (or a call site passed it): an
// entry for any other point waits for its first pass, which a typo never
// makes.
bool point_known(const ArmEntry &e, uint32_t handle) EXCLUDES(registry_mutex) {
    RegistryLock lock;
    return tp_tpid_find(handle, e.point.c_str(), TP_FIND_PREFIX) != nullptr;
}

// The reply's first line that is not empty.
std::string first_line(const std::string &reply) {
    const size_t from = reply.find_first_not_of('\n');
    if (from == std::string::npos) return "no reply";
    return reply.substr(from, reply.find('\n', from) - from);
}

// Arms e through tp_command; empty when done, else what went wrong.
std::string activate(const ArmEntry &e, uint32_t handle, const char *tid) EXCLUDES(registry_mutex) {
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_ACTIVATE;
    cmd.tpc_hndl = handle;
    if (tp_valid_id(tid) && std::strlen(tid) < sizeof cmd.tpc_tid) copy_id(cmd.tpc_tid, tid);
    copy_id(cmd.tpc_tpid, e.point.c_str());
    copy_id(cmd.tpc_actid, e.command_action().c_str());
    cmd.tpc_delay = e.delay;
    cmd.tpc_count = e.count;
    cmd.tpc_repeat = e.repeat;
    std::string args;
    for (const std::string &w : e.command_args()) args += (args.empty() ? "" : " ") + w;
    copy_id(cmd.tpc_argvbuf, args.c_str());
    cmd.tpc_argc = static_cast<int32_t>(e.command_args().size());
    std::string reply(1024, '\0');
    const int32_t n = tp_command(reply.data(), static_cast<uint32_t>(reply.size()), &cmd);
    reply.resize(n > 0 ? std::strlen(reply.c_str()) : 0);
    if (reply.find("Test point " + e.point + " activated\n") != std::string::npos &&
        reply.find("Warning") == std::string::npos)
        return {};
    return first_line(reply);
}

}  // namespace

int arm_entries(const std::vector<ArmEntry> &entries, const char *source, bool by_line,
                uint32_t handle, const char *tid, std::FILE *err) {
    const Source src{source, by_line, {}};
    int armed = 0;
    for (const ArmEntry &e : entries) {
        if (!e.target.empty() && e.target != tid) continue;
        std::string why = refusal(e, handle, tid);
        if (why.empty()) why = activate(e, handle, tid);
        if (why.empty()) {
            ++armed;
            if (!point_known(e, handle))
                std::fprintf(err,
                             "ruved: %s \"%s\" waits for test point %s, which no list of %s "
                             "names: it is armed when a call site first passes it\n",
                             src.entry(e.at).c_str(), shown(format_arm_entry(e)).c_str(),
                             shown(e.point).c_str(), shown(tid).c_str());
            continue;
        }
        std::fprintf(err, "ruved: %s \"%s\" not armed for %s: %s\n", src.entry(e.at).c_str(),
                     shown(format_arm_entry(e)).c_str(), shown(tid).c_str(), shown(why).c_str());
    }
    return armed;
}

void arm_new_target(uint32_t handle, const char *tid) {
    const std::vector<Source> &sources = process_sources();
    if (sources.empty() || !first_arming(tid)) return;
    for (const Source &s : sources)
        arm_entries(s.entries, s.name.c_str(), s.by_line, handle, tid, stderr);
}

}  // namespace ruved::detail
