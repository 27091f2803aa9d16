// Character and field rules of identifiers: how many ':' fields a text has,
// how long and how well formed its first field is, and whether every
// character may appear in an id at all. Pure functions over one text.
#include "registry/registry.h"
#include "platform/debug.h"

using namespace ruved::detail;

extern "C" {

RUVED_API int32_t tp_fieldcnt(const char *id) {
    TP_ASSERT_OR_RETURN(id != nullptr, 0, "id");
    int32_t n = 1;
    for (; *id != '\0'; ++id)
        if (*id == ':') ++n;
    return n;
}

// A '*' is allowed only as the whole first field ('*' or '*:x').
RUVED_API int32_t tp_fieldlen(const char *id) {
    TP_ASSERT_OR_RETURN(id != nullptr, 0, "id");
    int32_t len = 0;
    for (; id[len] != '\0' && id[len] != ':'; ++len) {
        if (id[len] == '*') {
            if (len != 0 || (id[1] != '\0' && id[1] != ':')) return -2;
        } else if (!is_id_char(id[len])) {
            return -1;
        }
    }
    return len;
}

RUVED_API int32_t tp_valid_id(const char *id) {
    TP_ASSERT_OR_RETURN(id != nullptr, 0, "id");
    for (; *id != '\0'; ++id)
        if (!is_id_char(*id) && *id != ':' && *id != '*') return 0;
    return 1;
}

}  // extern "C"
