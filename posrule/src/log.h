// Messages of the library: one line each on standard output, switched by
// the bits of g_posrule_msglevel.
#ifndef POSRULE_LOG_H
#define POSRULE_LOG_H

#include "posrule.h"

#ifdef __cplusplus
extern "C" {
#endif

void posrule_log(int kind, const char *func, int line, const char *fmt, ...)
	__attribute__((format(printf, 4, 5), visibility("hidden")));
/* Printed whatever the mask. */
void posrule_log_always(const char *func, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4), visibility("hidden")));

#ifdef __cplusplus
}
#endif

#define PR_ERR(...) posrule_log(POSRULE_MSG_ERR, __func__, __LINE__, __VA_ARGS__)
#define PR_WARN(...) posrule_log(POSRULE_MSG_WARN, __func__, __LINE__, __VA_ARGS__)
#define PR_INFO(...) posrule_log(POSRULE_MSG_INFO, __func__, __LINE__, __VA_ARGS__)

#endif
