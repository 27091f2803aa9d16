/* tvo/assert.h: the platform's assertion handler. kind_line is the kind
 * (TVO_ASSERT_KIND, TVO_VERIFY_KIND, TVO_VERIFY_KIND1, TVO_VERIFY_KIND2)
 * joined with the source line; the two VERIFY_KIND1/2 forms are followed by
 * one or two 32-bit values. Returns 0 when the caller handles the failure on
 * the spot.
 */
#ifndef TVO_ASSERT_H
#define TVO_ASSERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVO_ASSERT_KIND 0x80000000u
#define TVO_VERIFY_KIND 0x40000000u
#define TVO_VERIFY_KIND1 0x41000000u
#define TVO_VERIFY_KIND2 0x42000000u

int do_assert(const char *expr, const char *file, uint32_t kind_line, ...);

#ifdef __cplusplus
}
#endif

#endif /* TVO_ASSERT_H */
