// The ELF reader behind the export check: section headers, the dynamic
// symbol table and its string table, with every word decoded in the
// file's own class and byte order and every offset checked against the
// file's size.
#include "elf_dynsym.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Lists a shared object's exported symbols from a copy of the whole file held in memory. Reader
// fixes the word size and byte order from the identification bytes, so ok_header must succeed
// before any other field is decoded. elf_exported_symbols then walks the section headers to the
// dynamic symbol table, follows its link to the string table, and filters the entries by section,
// binding and visibility. Decoding byte by byte keeps the result independent of the host's own
// layout and alignment.
class Reader {
public:
    explicit Reader(std::vector<unsigned char> b) : b_(std::move(b)) {}
    bool ok_header(std::string *why) {
        // The length test comes first so that the comparison and the class and data bytes below
        // stay inside the buffer.
        if (b_.size() < EI_NIDENT || std::memcmp(b_.data(), ELFMAG, SELFMAG) != 0) {
            *why = "not an ELF file";
            return false;
        }
        wide_ = b_[EI_CLASS] == ELFCLASS64;
        big_ = b_[EI_DATA] == ELFDATA2MSB;
        // Without this, an unknown class or data value would be decoded as 32-bit or
        // little-endian, because the flags only record the other choice.
        if ((!wide_ && b_[EI_CLASS] != ELFCLASS32) || (!big_ && b_[EI_DATA] != ELFDATA2LSB)) {
            *why = "unknown ELF class or byte order";
            return false;
        }
        return true;
    }
    bool wide() const { return wide_; }
    // Subtracting instead of adding off and n avoids wraparound: with 100 bytes, off 90 and n 20,
    // the test is 20 <= 10 and fails.
    bool in(uint64_t off, uint64_t n) const { return off <= b_.size() && n <= b_.size() - off; }
    uint64_t u(uint64_t off, unsigned n) const {
        // An out-of-range read gives 0 rather than an error, so callers that must tell the two
        // apart check in() themselves.
        if (!in(off, n)) return 0;
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            // Takes the most significant byte first in either order: little-endian bytes 34 12 are
            // visited as 12, then 34, giving 0x1234.
            const unsigned char c = b_[off + (big_ ? i : n - 1 - i)];
            v = v << 8 | c;
        }
        return v;
    }
    // Native word of the file's class: 4 or 8 bytes.
    uint64_t addr(uint64_t off) const { return u(off, wide_ ? 8 : 4); }
    std::string str(uint64_t off, uint64_t end) const {
        std::string s;
        while (off < end && off < b_.size() && b_[off]) s += static_cast<char>(b_[off++]);
        return s;
    }

private:
    std::vector<unsigned char> b_;
    bool wide_ = false, big_ = false;
};

struct Section {
    uint32_t type;
    uint64_t offset, size, link, entsize;
};

}  // namespace

bool elf_exported_symbols(const std::string &path, std::vector<ElfSymbol> *out, std::string *why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *why = "cannot open " + path;
        return false;
    }
    Reader r(std::vector<unsigned char>((std::istreambuf_iterator<char>(f)),
                                        std::istreambuf_iterator<char>()));
    if (!r.ok_header(why)) return false;
    const bool w = r.wide();
    // ELF header: e_shoff, e_shentsize, e_shnum.
    const uint64_t shoff = r.addr(w ? 0x28 : 0x20);
    const uint64_t shentsize = r.u(w ? 0x3A : 0x2E, 2);
    const uint64_t shnum = r.u(w ? 0x3C : 0x30, 2);
    // Both factors are 16-bit fields, so their product cannot overflow 64 bits.
    if (shentsize == 0 || !r.in(shoff, shentsize * shnum)) {
        *why = "section headers outside the file";
        return false;
    }
    auto section = [&](uint64_t i) {
        const uint64_t h = shoff + i * shentsize;
        return Section{static_cast<uint32_t>(r.u(h + 4, 4)), r.addr(h + (w ? 0x18 : 0x10)),
                       r.addr(h + (w ? 0x20 : 0x14)), r.u(h + (w ? 0x28 : 0x18), 4),
                       r.addr(h + (w ? 0x38 : 0x24))};
    };
    for (uint64_t i = 0; i < shnum; ++i) {
        const Section sym = section(i);
        if (sym.type != SHT_DYNSYM) continue;
        if (sym.entsize == 0 || sym.link >= shnum || !r.in(sym.offset, sym.size)) {
            *why = "damaged dynamic symbol table";
            return false;
        }
        const Section strs = section(sym.link);
        // This range is not checked against the file; str stops at the table's end, the file's end
        // or a NUL, whichever comes first.
        const uint64_t strend = strs.offset + strs.size;
        // Entry 0 is the reserved null symbol, so the walk starts at the second; the bound leaves
        // out a partial entry at the end.
        for (uint64_t s = sym.offset + sym.entsize; s + sym.entsize <= sym.offset + sym.size;
             s += sym.entsize) {
            // Elf32_Sym: name, value, size, info, other, shndx.
            // Elf64_Sym: name, info, other, shndx, value, size.
            const uint64_t name = r.u(s, 4);
            const unsigned info = static_cast<unsigned>(r.u(s + (w ? 4 : 12), 1));
            const unsigned other = static_cast<unsigned>(r.u(s + (w ? 5 : 13), 1));
            const unsigned shndx = static_cast<unsigned>(r.u(s + (w ? 6 : 14), 2));
            // Binding is the high four bits of info and type the low four, so 0x12 is a global (1)
            // function (2).
            const unsigned bind = info >> 4, type = info & 0xf, vis = other & 0x3;
            if (shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
            // A version definition appears as an absolute symbol of value
            // and size 0.
            const uint64_t value = r.addr(s + (w ? 8 : 4));
            const uint64_t size = w ? r.u(s + 16, 8) : r.u(s + 8, 4);
            if (shndx == SHN_ABS && value == 0 && size == 0) continue;
            // Symbols are appended, so whatever the caller already had in out stays there.
            out->push_back(
                {r.str(strs.offset + name, strend), type == STT_FUNC || type == STT_GNU_IFUNC});
        }
        return true;
    }
    *why = "no dynamic symbol table";
    return false;
}
