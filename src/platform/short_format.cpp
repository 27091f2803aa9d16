// The short formatter (short_format.h), one pass over the format: a
// conversion it does not handle ends it with false, and the caller formats
// again with vsnprintf, from an argument list started afresh.
#include "platform/short_format.h"

#include <cstdint>

namespace ruved::detail {

namespace {

// Appends to a buffer, dropping what does not fit before its terminator.
struct Out {
    char *at;
    char *end;  // where the terminator goes at the latest
    void put(char c) {
        if (at < end) *at++ = c;
    }
    void put(const char *s) {
        while (*s != '\0' && at < end) *at++ = *s++;
    }
    void number(uintmax_t v, unsigned base, bool upper) {
        char digits[24];
        int n = 0;
        const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            digits[n++] = set[v % base];
            v /= base;
        } while (v != 0);
        while (n > 0) put(digits[--n]);
    }
};

}  // namespace

bool short_format(char *buf, size_t size, const char *fmt, va_list ap) {
    Out out{buf, buf + size - 1};
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        const bool lng = *++p == 'l';
        if (lng) ++p;
        switch (*p) {
            case 'd':
            case 'i': {
                const long v = lng ? va_arg(ap, long) : va_arg(ap, int);
                if (v < 0) out.put('-');
                out.number(v < 0 ? 0 - static_cast<uintmax_t>(v) : static_cast<uintmax_t>(v), 10,
                           false);
            } break;
            case 'u':
            case 'x':
            case 'X': {
                const uintmax_t v = lng ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
                out.number(v, *p == 'u' ? 10 : 16, *p == 'X');
            } break;
            case 's': {
                if (lng) return false;
                const char *s = va_arg(ap, const char *);
                out.put(s != nullptr ? s : "(null)");
            } break;
            case 'c':
                if (lng) return false;
                out.put(static_cast<char>(va_arg(ap, int)));
                break;
            case 'p': {
                if (lng) return false;
                const void *v = va_arg(ap, const void *);
                if (v == nullptr) {
                    out.put("(nil)");
                } else {
                    out.put("0x");
                    out.number(reinterpret_cast<uintptr_t>(v), 16, false);
                }
            } break;
            case '%':
                if (lng) return false;
                out.put('%');
                break;
            default:
                return false;
        }
    }
    *out.at = '\0';
    return true;
}

}  // namespace ruved::detail
