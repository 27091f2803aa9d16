// Reads the defined, exported symbols of an ELF shared object from its
// .dynsym section: 32- or 64-bit, either byte order, independent of the
// machine running the test (so it works under emulation too).
#pragma once

#include <string>
#include <vector>

struct ElfSymbol {
    std::string name;
    bool function;  // STT_FUNC (or GNU indirect function)
};

// The global and weak symbols with a section, default or protected
// visibility; the version-definition names are left out. False with a
// reason in *why when the file is not a readable ELF object.
bool elf_exported_symbols(const std::string &path, std::vector<ElfSymbol> *out, std::string *why);
