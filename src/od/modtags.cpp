// The platform's table of module tags and descriptions, indexed by module
// number (331 rows). Row 0 is the unknown module and row 175 this library;
// the modules the host platform names have their own rows, every other row
// is tagged "M<number>" so that a DID begin still says which module it is.
#include "od/od.h"

#include <array>
#include <string_view>

namespace ruved::detail {
namespace {

struct ModTag {
    char tag[10];
    std::string_view desc;
};

struct Named {
    int mid;
    const char *tag;
    std::string_view desc;
};

constexpr Named kNamed[] = {
    {0, "UNKN", "Unknown Module"},
    {175, "TP", "Test Point"},
    {222, "RM", "Resource Monitor"},
};

constexpr std::array<ModTag, kModTags> make_table() {
    std::array<ModTag, kModTags> t{};
    for (int i = 0; i < kModTags; ++i) {
        ModTag &m = t[static_cast<size_t>(i)];
        m.tag[0] = 'M';
        m.tag[1] = static_cast<char>('0' + i / 100);
        m.tag[2] = static_cast<char>('0' + i / 10 % 10);
        m.tag[3] = static_cast<char>('0' + i % 10);
        m.desc = "Platform Module";
    }
    for (const Named &n : kNamed) {
        ModTag &m = t[static_cast<size_t>(n.mid)];
        m = {};
        for (int i = 0; n.tag[i] != '\0'; ++i) m.tag[i] = n.tag[i];
        m.desc = n.desc;
    }
    return t;
}

constexpr std::array<ModTag, kModTags> kTable = make_table();

static_assert(std::string_view(kTable[0].tag) == "UNKN" &&
                  std::string_view(kTable[175].tag) == "TP",
              "the unknown module and this library keep their rows");
static_assert(std::string_view(kTable[330].tag) == "M330", "every row up to 330 has a tag");

}  // namespace

const char *rasod_modtag(int32_t mid) {
    return mid >= 1 && mid < kModTags ? kTable[static_cast<size_t>(mid)].tag : kTable[0].tag;
}

}  // namespace ruved::detail
