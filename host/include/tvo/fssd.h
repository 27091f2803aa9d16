/* tvo/fssd.h: the fabric state synchronisation service: the said, target
 * handle and 52-byte identity behind one of its handles. */
#ifndef TVO_FSSD_H
#define TVO_FSSD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *said (the client's said, which is also its target handle) and the
 * 52-byte identity at ident (class, unit, num, instance). 0 or -1. */
int fssd_get_said(uint32_t handle, uint32_t *said, void *ident);

#ifdef __cplusplus
}
#endif

#endif /* TVO_FSSD_H */
