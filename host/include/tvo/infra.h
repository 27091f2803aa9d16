/* tvo/infra.h: the platform's command runner. It runs argv[0] with the
 * argument vector argv (null-terminated) directly, never through a shell. */
#ifndef TVO_INFRA_H
#define TVO_INFRA_H

#ifdef __cplusplus
extern "C" {
#endif

int tvo_infra_system(char *const argv[], int mode, int flags);

#ifdef __cplusplus
}
#endif

#endif /* TVO_INFRA_H */
