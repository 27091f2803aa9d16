// tracedump: prints the trace records the host trace service appended to
// the per-module files under TVO_TRACE_DIR (or --dir): text records as text,
// allocation-tracing records (module 222) decoded, others as hex. The
// records are read by trace_file.h; this file finds, opens and reads the
// files (regular files only, so that a FIFO named like one cannot hold it)
// and prints.
#include "command_line.h"
#include "json_writer.h"
#include "number_arg.h"
#include "terminal_text.h"
#include "trace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const tools::CommandLine::Text kText = {
    "tracedump",
    "[--dir DIR] [--module N] [--json]",
    "Prints the trace records the host trace service wrote to DIR/<module>.trc\n"
    "(DIR defaults to $TVO_TRACE_DIR): text records as text, allocation records\n"
    "(module 222) as call, pid, pointers, size, caller and name, others as hex.\n"
    "Text shows every byte that is not printable ASCII as \\xNN; JSON keeps it\n"
    "exactly.",
    "With --json, standard output is one object: \"records\", \"complete\" (false when a\n"
    "file could not be read whole) and \"errors\".\n"
    "Exit status: 0 every file read whole; 1 no trace file, or one unreadable or\n"
    "damaged (named on standard error); 2 bad usage.\n",
};

// Where the records go: lines of text, or the members of one JSON document.
class Printer {
public:
    Printer(FILE *out, bool json) : out_(out), json_(json) {
        if (json_) w_.begin_object().key("records").begin_array();
    }
    void record(long module, const tracedump::Record &r) {
        if (!json_) {
            std::fprintf(out_, "%s\n", tracedump::record_text(module, r).c_str());
            return;
        }
        tracedump::record_json(w_, module, r);
        if (w_.text().size() > 65536) w_.flush(out_);
    }
    void error(const std::string &why) {
        std::fprintf(stderr, "tracedump: %s\n", tools::terminal_text(why).c_str());
        errors_.push_back(why);
    }
    void finish() {
        if (!json_) return;
        w_.end_array().field("complete", errors_.empty()).key("errors").begin_array();
        for (const std::string &e : errors_) w_.value(e);
        w_.end_array().end_object().print(out_);
    }
    bool ok() const { return errors_.empty(); }

private:
    FILE *out_;
    bool json_;
    tools::JsonWriter w_;
    std::vector<std::string> errors_;
};

// Opens path for reading if it is a regular file; -1 with the reason said.
int open_trace(const std::string &path, Printer &p) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        p.error(path + ": " + std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        p.error(path + ": not a regular file");
    } else if (::fcntl(fd, F_SETFL, 0) == 0) {
        return fd;
    } else {
        p.error(path + ": " + std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// Prints every record of one module's file; damage is said through p.
void dump_file(const std::string &path, long module, Printer &p) {
    const int fd = open_trace(path, p);
    if (fd < 0) return;
    std::vector<uint8_t> buf;
    size_t start = 0;  // the first byte not yet taken
    bool magic = false, eof = false;
    long n = 0;
    while (true) {
        if (!eof) {
            // Keep what is left of a record and read on behind it.
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(start));
            start = 0;
            const size_t have = buf.size();
            buf.resize(have + 65536);
            const ssize_t got = ::read(fd, buf.data() + have, 65536);
            if (got < 0 && errno == EINTR) {
                buf.resize(have);
                continue;
            }
            if (got < 0) {
                p.error(path + ": " + std::strerror(errno));
                break;
            }
            buf.resize(have + static_cast<size_t>(got));
            eof = got == 0;
        }
        if (!magic) {
            if (buf.size() < tracedump::magic_size() && !eof) continue;
            if (!tracedump::has_magic(buf.data(), buf.size())) {
                p.error(path + ": not a trace file");
                break;
            }
            magic = true;
            start = tracedump::magic_size();
        }
        tracedump::Parse r = tracedump::Parse::kRecord;
        for (;; ++n) {
            tracedump::Record rec;
            size_t used = 0;
            r = tracedump::parse_record(buf.data() + start, buf.size() - start, &rec, &used);
            if (r != tracedump::Parse::kRecord) break;
            p.record(module, rec);
            start += used;
        }
        if (r == tracedump::Parse::kDamaged) {
            p.error(path + ": damaged after record " + std::to_string(n));
            break;
        }
        if (eof) {
            if (start != buf.size())
                p.error(path + ": record " + std::to_string(n) + " is cut short");
            break;
        }
    }
    ::close(fd);
}

// The module numbers that have a file <number>.trc in dir, in order.
std::vector<long> modules_in(const std::string &dir) {
    std::vector<long> mods;
    DIR *d = opendir(dir.c_str());
    if (!d) return mods;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        long m = 0;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".trc") == 0 &&
            tools::number(name.substr(0, name.size() - 4).c_str(), 0, 0x7fffffff, &m))
            mods.push_back(m);
    }
    closedir(d);
    std::sort(mods.begin(), mods.end());
    return mods;
}

}  // namespace

int main(int argc, char **argv) {
    tools::CommandLine cl(
        kText,
        {
            {"dir", 0, "DIR", "where the trace files are"},
            {"module", 0, "N", "only module N (175 is the library's, 222 allocation tracing)"},
        },
        tools::CommandLine::kJson);
    cl.parse(argc, argv);
    std::string dir;
    if (const char *d = std::getenv("TVO_TRACE_DIR")) dir = d;
    long module = -1;  // every module
    for (const tools::GivenOption &o : cl.options()) {
        if (o.is("dir")) dir = o.value;
        if (o.is("module")) module = static_cast<long>(cl.number(o, 0, 0x7fffffff));
    }
    if (!cl.words().empty()) cl.usage_error("unexpected word " + cl.words().front());
    if (dir.empty()) cl.usage_error("no trace directory: set TVO_TRACE_DIR or pass --dir");
    const std::vector<long> mods = module >= 0 ? std::vector<long>{module} : modules_in(dir);
    if (mods.empty()) cl.fail(tools::kExitFailed, "no trace files in " + dir);
    Printer p(cl.out(), cl.json());
    for (const long m : mods) dump_file(dir + "/" + std::to_string(m) + ".trc", m, p);
    p.finish();
    return p.ok() ? tools::kExitOk : tools::kExitFailed;
}
