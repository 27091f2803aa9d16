// tpinfo: reports the ruved library this program loaded: the project
// version, where the library was found and its SONAME, and for every
// documented interface name whether the loaded library exports it. It
// registers nothing; the names are looked up on the library's own handle.
#include "command_line.h"
#include "interface.h"
#include "json_writer.h"

#include <ruved.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef RUVED_VERSION_TEXT
#error "RUVED_VERSION_TEXT must name the project version"
#endif

namespace {

// The SONAME of the library this program links (its DT_NEEDED entry).
constexpr const char *kLinkedName = "ruved.so.1";

struct Loaded {
    std::string loader_name;  // the name the loader knows the library by
    std::string path;
    std::string soname;
    void *handle = nullptr;
};

// The SONAME recorded in the dynamic section of the object lm describes.
std::string soname_of(const link_map *lm) {
    const char *strtab = nullptr;
    ElfW(Addr) off = 0;
    bool have = false;
    for (const ElfW(Dyn) *d = lm->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) {
            // The loader relocates this entry on most targets; an unrelocated
            // value is below the load address.
            ElfW(Addr) a = d->d_un.d_ptr;
            if (a < lm->l_addr) a += lm->l_addr;
            strtab = reinterpret_cast<const char *>(a);
        } else if (d->d_tag == DT_SONAME) {
            off = d->d_un.d_val;
            have = true;
        }
    }
    return strtab && have ? std::string(strtab + off) : std::string();
}

// Finds the library this program was linked with among the loaded objects
// (by the name its link recorded) without loading anything new; its path
// and SONAME come from its link map.
bool find_library(Loaded &lib, std::string &why) {
    lib.handle = dlopen(kLinkedName, RTLD_LAZY | RTLD_NOLOAD);
    if (!lib.handle) {
        const char *e = dlerror();
        why = std::string(kLinkedName) + " is not loaded: " + (e ? e : "unknown reason");
        return false;
    }
    link_map *lm = nullptr;
    if (dlinfo(lib.handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) {
        why = "dlinfo gives no link map";
        return false;
    }
    // The loader names the file it opened (often the SONAME link); report
    // the file behind it.
    lib.loader_name = lm->l_name;
    char real[PATH_MAX];
    lib.path = realpath(lm->l_name, real) ? real : lm->l_name;
    lib.soname = soname_of(lm);
    return true;
}

// Whether name is defined by the library itself: dlsym on its handle also
// searches the libraries it depends on (the C library's malloc, say).
bool defined_in(const Loaded &lib, const char *name) {
    dlerror();
    void *sym = dlsym(lib.handle, name);
    Dl_info info{};
    return sym && dladdr(sym, &info) && info.dli_fname && lib.loader_name == info.dli_fname;
}

const char *kind_text(ruved::iface::Kind k) {
    return k == ruved::iface::Kind::Function ? "function" : "data";
}

const char *role_text(ruved::iface::Role r) {
    switch (r) {
        case ruved::iface::Role::Documented:
            return "documented";
        case ruved::iface::Role::Helper:
            return "helper";
        case ruved::iface::Role::Interposed:
            return "interposed";
    }
    return "?";
}

const tools::CommandLine::Text kText = {
    "tpinfo",
    "[--json] [--missing]",
    "Prints the version of the ruved library this program loaded, its SONAME\n"
    "and, for every documented interface name, whether the library exports it.",
    "Exit status: 0; 1 when the library cannot be inspected; 2 on bad usage.\n",
};

void print_json(FILE *out, const Loaded &lib, const bool *present, bool only_missing,
                size_t documented, size_t exported, size_t required_missing) {
    tools::JsonWriter w;
    w.begin_object()
        .field("version", RUVED_VERSION_TEXT)
        .field("library", lib.path)
        .field("soname", lib.soname)
        .field("documented", documented)
        .field("exported", exported)
        .field("required_missing", required_missing)
        .field("dbglevel", static_cast<int>(tp_dbglevel))
        .key("names")
        .begin_array();
    for (size_t i = 0; i < ruved::iface::kNameCount; ++i) {
        const auto &n = ruved::iface::kNames[i];
        if (only_missing && present[i]) continue;
        w.begin_object()
            .field("name", n.name)
            .field("family", n.family)
            .field("kind", kind_text(n.kind))
            .field("role", role_text(n.role))
            .field("required", n.required)
            .field("exported", present[i])
            .end_object();
    }
    w.end_array().end_object().print(out);
}

}  // namespace

int main(int argc, char **argv) {
    tools::CommandLine cl(
        kText, {{"missing", 0, nullptr, "list only the names the library does not export"}},
        tools::CommandLine::kJson);
    cl.parse(argc, argv);
    if (!cl.words().empty()) cl.usage_error("unexpected word " + cl.words().front());
    const bool json = cl.json(), only_missing = !cl.options().empty();
    FILE *out = cl.out();

    Loaded lib;
    std::string why;
    if (!find_library(lib, why)) {
        cl.fail(tools::kExitFailed, "cannot inspect the loaded library: " + why);
    }

    bool present[ruved::iface::kNameCount];
    size_t exported = 0, required_missing = 0, documented = 0;
    for (size_t i = 0; i < ruved::iface::kNameCount; ++i) {
        const auto &n = ruved::iface::kNames[i];
        present[i] = defined_in(lib, n.name);
        if (n.role == ruved::iface::Role::Documented) {
            ++documented;
            exported += present[i];
        }
        required_missing += n.required && !present[i];
    }

    if (json) {
        print_json(out, lib, present, only_missing, documented, exported, required_missing);
    } else {
        std::fprintf(out, "ruved %s\n", RUVED_VERSION_TEXT);
        std::fprintf(out, "library: %s (SONAME %s)\n", lib.path.c_str(),
                     lib.soname.empty() ? "none" : lib.soname.c_str());
        // Reading a data object also keeps the link to the library.
        std::fprintf(out, "debug level: %d\n", static_cast<int>(tp_dbglevel));
        std::fprintf(out,
                     "exported interface: %zu of %zu documented names (%zu required missing)\n",
                     exported, documented, required_missing);
        for (size_t i = 0; i < ruved::iface::kNameCount; ++i) {
            const auto &n = ruved::iface::kNames[i];
            if (only_missing && present[i]) continue;
            std::fprintf(out, "  %-20s %-16s %-8s %s%s\n", n.family, n.name, kind_text(n.kind),
                         present[i] ? "exported" : "missing",
                         n.role == ruved::iface::Role::Documented ? "" : " (optional)");
        }
    }
    dlclose(lib.handle);
    return 0;
}
