// keelctl_txn_dump TYPE SOURCE OUTPUT: writes the transfer of SOURCE for the
// signature type TYPE into OUTPUT (which must exist) as the loader writes it
// to the module's bulk-load file; prints the size or -1.
#include <cstdio>
#include <cstdlib>

#include "modules/sig.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: keelctl_txn_dump TYPE SOURCE OUTPUT\n");
    return 2;
  }
  sig_target t;
  if (!sig_target_of(atoi(argv[1]), &t)) {
    printf("-1\n");
    return 1;
  }
  t.bulk_path = argv[3];
  long long n = sig_write_txn_to(t, argv[2]);
  printf("%lld\n", n);
  return n < 0 ? 1 : 0;
}
