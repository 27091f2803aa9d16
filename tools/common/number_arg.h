/* Reading a whole command-line argument as an integer in a range: decimal,
 * or hexadecimal after "0x". One reader for every tool, in C (tpdemo) and
 * C++; a leading zero is a decimal digit, never octal. */
#ifndef TOOLS_NUMBER_ARG_H
#define TOOLS_NUMBER_ARG_H

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

enum {
    TOOL_NUMBER_OK = 0,
    TOOL_NUMBER_NOT_A_NUMBER = -1, /* empty, a space, a sign alone or anything after the digits */
    TOOL_NUMBER_OUT_OF_RANGE = -2, /* a number, but below lo or above hi */
};

/* Reads all of text as a number from lo to hi into *out. Returns
 * TOOL_NUMBER_OK, or one of the two failures with *out unchanged. */
static inline int tool_number_arg(const char *text, long long lo, long long hi, long long *out) {
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    const int hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const unsigned char first = (unsigned char)digits[hex ? 2 : 0];
    /* strtoll alone would take leading blanks and a second sign. */
    if (!(hex ? isxdigit(first) : isdigit(first))) return TOOL_NUMBER_NOT_A_NUMBER;
    char *end = NULL;
    errno = 0;
    const long long v = strtoll(text, &end, hex ? 16 : 10);
    if (*end != '\0') return TOOL_NUMBER_NOT_A_NUMBER;
    if (errno == ERANGE || v < lo || v > hi) return TOOL_NUMBER_OUT_OF_RANGE;
    *out = v;
    return TOOL_NUMBER_OK;
}

#ifdef __cplusplus
namespace tools {

// True, with *out set, when s is all one number from lo to hi.
template <typename Int>
inline bool number(const char *s, long long lo, long long hi, Int *out) {
    long long v = 0;
    if (tool_number_arg(s, lo, hi, &v) != TOOL_NUMBER_OK) return false;
    *out = static_cast<Int>(v);
    return true;
}

}  // namespace tools
#endif

#endif /* TOOLS_NUMBER_ARG_H */
