/* tvo/switch.h: the logical switch number of this process, 0 to 15. */
#ifndef TVO_SWITCH_H
#define TVO_SWITCH_H

#ifdef __cplusplus
extern "C" {
#endif

int getMySwitch(void);

#ifdef __cplusplus
}
#endif

#endif /* TVO_SWITCH_H */
