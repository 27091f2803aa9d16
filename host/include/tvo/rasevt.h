/* tvo/rasevt.h: the event log. A handle value is a 32-byte opaque buffer
 * that rasevt_gethndl_internal fills; rasevt_log2 writes one entry. */
#ifndef TVO_RASEVT_H
#define TVO_RASEVT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rasevt_hndl {
    uint8_t bytes[32];
} rasevt_hndl_t;

/* Fills *hndl with this process's event-log handle; 0 or -1. */
int rasevt_gethndl_internal(rasevt_hndl_t *hndl);
/* Logs event evid with text under the source location and product tag. */
int rasevt_log2(const char *file, const char *function, int line, const char *product,
                rasevt_hndl_t *hndl, int32_t w1, int32_t w2, uint32_t evid, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* TVO_RASEVT_H */
