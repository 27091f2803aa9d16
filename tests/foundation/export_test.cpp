// The library's exported set, read from the dynamic symbol table of the
// built ruved.so.1.0: only documented names (and the documented helpers),
// no C++ name, and every name the current build must offer.
#include "elf_dynsym.h"
#include "interface.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#ifndef RUVED_LIBRARY_FILE
#error "RUVED_LIBRARY_FILE must name the built library"
#endif

namespace {

// Checks the built library's exports against the interface table in both directions. The symbol
// table is read once for the suite into static members, and the tests only read them: some walk
// the exported symbols and look each up with documented, while RequiredNamesPresent walks the
// table and looks for gaps. Each test gathers its offenders in one string or map, so a single
// failure names them all.
class Exports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        ok_ = elf_exported_symbols(RUVED_LIBRARY_FILE, &syms_, &why);
        why_ = why;
    }
    // A fatal failure here keeps the test body from running; otherwise an unreadable library would
    // leave syms_ empty and the tests that look for unwanted names would pass.
    void SetUp() override { ASSERT_TRUE(ok_) << RUVED_LIBRARY_FILE << ": " << why_; }
    static inline std::vector<ElfSymbol> syms_;
    static inline bool ok_ = false;
    static inline std::string why_;
};

// The result points into kNames, and nullptr means the name is not in the table.
const ruved::iface::Name *documented(const std::string &name) {
    for (const auto &n : ruved::iface::kNames)
        if (name == n.name) return &n;
    return nullptr;
}

TEST_F(Exports, OnlyDocumentedNames) {
    std::string extra;
    for (const ElfSymbol &s : syms_)
        if (!documented(s.name)) extra += " " + s.name;
    EXPECT_TRUE(extra.empty()) << "exported but not part of the interface:" << extra;
}

// _Z starts a mangled name under the Itanium C++ ABI.
TEST_F(Exports, NoCxxNames) {
    std::string bad;
    for (const ElfSymbol &s : syms_)
        if (s.name.rfind("_Z", 0) == 0 || s.name.find("std::") != std::string::npos ||
            s.name.find("::") != std::string::npos)
            bad += " " + s.name;
    EXPECT_TRUE(bad.empty()) << "C++ names exported:" << bad;
}

// Names missing from the table are skipped here, as OnlyDocumentedNames already reports them.
TEST_F(Exports, FunctionsAndDataAsDocumented) {
    std::string wrong;
    for (const ElfSymbol &s : syms_)
        if (const auto *n = documented(s.name);
            n && s.function != (n->kind == ruved::iface::Kind::Function))
            wrong += " " + s.name;
    EXPECT_TRUE(wrong.empty()) << "exported with the wrong kind:" << wrong;
}

TEST_F(Exports, RequiredNamesPresent) {
    std::set<std::string> have;
    for (const ElfSymbol &s : syms_) have.insert(s.name);
    std::map<std::string, std::string> missing;  // family -> names
    for (const auto &n : ruved::iface::kNames)
        if (n.required && !have.count(n.name)) missing[n.family] += std::string(" ") + n.name;
    std::string report;
    for (const auto &[family, names] : missing) report += "\n  " + family + ":" + names;
    EXPECT_TRUE(missing.empty()) << "required names not exported:" << report;
}

// The reader itself, on a file that is certainly not a shared object.
TEST(ElfReader, RefusesNonElf) {
    std::vector<ElfSymbol> syms;
    std::string why;
    // This source file serves as the non-ELF input, so it must be readable at its compiled-in path
    // when the test runs; otherwise the reason would be a failed open.
    EXPECT_FALSE(elf_exported_symbols(__FILE__, &syms, &why));
    EXPECT_EQ(why, "not an ELF file");
    EXPECT_FALSE(elf_exported_symbols("/nonexistent/lib.so", &syms, &why));
}

}  // namespace
