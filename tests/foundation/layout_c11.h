/* Offsets of the byte-exact records as computed by the C11 translation
 * unit: first the record's size, then each field in declared order. */
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
extern const size_t layout_c11_tgtrec[8];
extern const size_t layout_c11_cmdblk[15];
int layout_c11_dir_union(void);
#ifdef __cplusplus
}
#endif
