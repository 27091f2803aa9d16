/* ruved: the public interface of ruved.so.1.0.
 *
 * Daemons written in C or C++ include this one header. It includes the
 * per-area headers: the test point registry records and operations, the
 * command interpreter and its report printers, the client API (registration,
 * trigger, built-in and fabric-state actions), the RAS client channel, and
 * on-demand data with real-time trace.
 * Every function here has C linkage; no C++ type crosses the interface.
 */
#ifndef RUVED_H
#define RUVED_H

#include <ruved/tp_types.h>
#include <ruved/tp_registry.h>
#include <ruved/tp_cmd.h>
#include <ruved/tp_client.h>
#include <ruved/rasc.h>
#include <ruved/rasod.h>

#endif /* RUVED_H */
