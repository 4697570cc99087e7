// Allocation that cannot fail: on failure the process logs and ends.
#ifndef DEXA_UTILS_SAFE_H
#define DEXA_UTILS_SAFE_H

#include <cstddef>
#include <sys/types.h>

void *safe_malloc(size_t size);
void *safe_calloc(size_t count, size_t size);
char *safe_strdup(const char *s);
pid_t safe_fork();
void safe_free(void *p);

#endif
