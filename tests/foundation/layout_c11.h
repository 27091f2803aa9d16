/* The byte-exact records as a C11 program fills them: each function writes
 * the sample values of layout_test.cpp through the fields' names. */
#pragma once
#include <ruved.h>
#ifdef __cplusplus
extern "C" {
#endif
void layout_c11_fill_tgtrec(tp_tgtrec *rec);
void layout_c11_fill_cmdblk(tp_cmdblk *cmd);
int layout_c11_dir_union(void);
#ifdef __cplusplus
}
#endif
