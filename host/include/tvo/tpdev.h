/* tvo/tpdev.h: the kernel test point device. One ioctl request number; the
 * argument is a 16,696-byte record of big-endian words: an operation code
 * at offset 0 and a body laid out per operation. */
#ifndef TVO_TPDEV_H
#define TVO_TPDEV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TP_IOCTL 0x8004A401u
#define TP_DEVREQ_SIZE 16696

/* Operation codes. */
#define TP_TARGET2FSSH 1
#define TP_SET_TARGET2FSSH 2
#define TP_DEL_TARGET2FSSH 3
#define TP_GET_FSSH 4
#define TP_SET_FSSTP 5

/* Byte offsets within the record. */
#define TP_DEVREQ_OP 0
#define TP_DEVREQ_NAME 4      /* 64 characters (codes 1, 4) */
#define TP_DEVREQ_HANDLE 0x44 /* handle filled by the device (codes 1, 4) */
#define TP_DEVREQ_TGTREC 4    /* 124-byte target record (codes 2, 3) */
#define TP_DEVREQ_SAID 4      /* code 5 */
#define TP_DEVREQ_SELECT 8    /* code 5: 1 debug point, 0 verify/assert option */
#define TP_DEVREQ_VALUE 0xC   /* code 5 */

#ifdef __cplusplus
}
#endif

#endif /* TVO_TPDEV_H */
