// Allocation helpers that end the process instead of returning a failure.
#include "utils/safe.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vlog.h"

// Never returns null. On failure it logs the size and errno and exits with status 1, so callers
// skip the check.
void *safe_malloc(size_t size) {
  void *p = malloc(size);
  if (p == nullptr) {
    vlog_err("Failed to allocate %zu bytes of memory with malloc: %s. Bailing out.\n", size,
             strerror(errno));
    exit(1);
  }
  return p;
}

void *safe_calloc(size_t count, size_t size) {
  void *p = calloc(count, size);
  if (p == nullptr) {
    // calloc refuses a product that overflows; report the saturated size.
    size_t total = (size != 0 && count > SIZE_MAX / size) ? SIZE_MAX : count * size;
    vlog_err("Failed to allocate %zu bytes of memory with calloc: %s. Bailing out.\n", total,
             strerror(errno));
    exit(1);
  }
  return p;
}

char *safe_strdup(const char *s) {
  // A null string is refused explicitly, ending the process with status 1.
  if (s == nullptr) {
    vlog_err("safe_strdup called with NULL which would have crashed strdup. Bailing out.\n");
    exit(1);
  }
  char *p = strdup(s);
  if (p == nullptr) {
    vlog_err("Failed to duplicate a string: %s. Bailing out.\n", strerror(errno));
    exit(1);
  }
  return p;
}

pid_t safe_fork() {
  // Returns 0 in the child and the child's pid in the parent. Failure calls abort rather than
  // exit.
  pid_t pid = fork();
  if (pid < 0) {
    vlog_err("Failed to fork: %s. Bailing out\n", strerror(errno));
    abort();
  }
  return pid;
}

// free accepts null, so safe_free does too.
void safe_free(void *p) { free(p); }
