// Failure injection for tests: the operations named in the fail file (by
// default /tmp/.vtools.fail, or the file named by VTOOLS_FAIL_FILE) fail
// with errno EIO until the file is removed.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vt {

bool should_fail(const char *op) {
  const char *path = getenv("VTOOLS_FAIL_FILE");
  if (!path || !*path) path = "/tmp/.vtools.fail";
  FILE *f = fopen(path, "re");
  if (!f) return false;
  char word[64];
  bool hit = false;
  while (!hit && fscanf(f, "%63s", word) == 1) hit = strcmp(word, op) == 0;
  fclose(f);
  if (hit) errno = EIO;
  return hit;
}

}  // namespace vt
