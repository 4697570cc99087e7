// Reads the configuration as dexa does (command line, INI file or default
// search, completeness check) and prints the configuration text.
#include "utils/arg.h"
#include "utils/conf.h"
#include "vlog.h"

int main(int argc, char *argv[]) {
  vlog_set_prefix("dexa");
  if (int status = config_load(argc, argv)) return status;
  config_dump(stdout);
  return 0;
}
