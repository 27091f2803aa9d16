/* tvo/trace.h: the platform trace service: one buffer of records per module
 * number. Text records (identifier 100) are NUL-terminated texts of at most
 * 64 bytes; other identifiers carry fixed-layout records whose size the
 * service knows by module and identifier.
 */
#ifndef TVO_TRACE_H
#define TVO_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handle of the module's existing buffer, or -1 when it has none. */
int32_t trace_attach(int32_t module, int32_t flags, int32_t size);
/* Creates the module's buffer and stores its handle in *hndl (negative on
 * failure). cfg points at five 32-bit configuration words. Returns *hndl. */
int32_t trace_module_init(int32_t *hndl, int32_t module, int32_t size, const char *name,
                          const uint32_t *cfg);
/* Stores one record with identifier id and level word lvl. */
int32_t trace_module_store_lvl(int32_t hndl, int32_t module, int32_t id, uint32_t lvl,
                               const void *rec);
/* Trace configuration notices received over the message service. */
int32_t trace_config_notify(const void *msg);
int32_t trace_debug_notify(const void *msg);

#ifdef __cplusplus
}
#endif

#endif /* TVO_TRACE_H */
