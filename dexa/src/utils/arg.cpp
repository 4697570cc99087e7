// Command-line options.
#include "utils/arg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "utils/conf.h"
#include "vlog.h"

namespace {

// Copies a path option into its field; a path that does not fit would name
// another file, so it ends the program instead of being cut.
template <size_t N>
void set_path(char (&field)[N], const char *opt, const char *value) {
  if (strnlen(value, N) >= N) {
    vlog_err("Path of option -%s is longer than %zu characters\n", opt, N - 1);
    exit(1);
  }
  memcpy(field, value, strlen(value) + 1);
}

// A whole decimal number in int range.
bool parse_level(const char *text, int *out) {
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

void print_usage(FILE *out) {
  fprintf(out,
          "Usage: dexa [options]\n"
          "\n"
          "  -c <path>   Use configuration file\n"
          "  -C <path>   Initial with existed client list\n"
          "  -F          Run foreground\n"
          "  -d <level>  Set debug level (%d-%d)\n"
          "  -l          Write messages to syslog as well\n"
          "  -h          Show this help\n"
          "  -v          Show version\n"
          "  -T          Run as testing mode (no routine)\n"
          "\n"
          "\n",
          DEXA_LOG_LEVEL_MIN, DEXA_LOG_LEVEL_MAX);
  fflush(out);
}

void parse_arg(int argc, char *argv[]) {
  dexa_config *c = config_get();
  optind = 0;  // full re-initialisation of getopt
  opterr = 0;
  int opt;
  while ((opt = getopt(argc, argv, "c:C:d:lFhvs:TR")) != -1) {
    switch (opt) {
      case 'c':
        set_path(c->ini_path, "c", optarg);
        c->opt_flags |= OPT_INI;
        break;
      case 'C':
        set_path(c->clilist_file, "C", optarg);
        c->opt_flags |= OPT_CLILIST;
        break;
      case 'F':
        c->daemon = 0;
        c->opt_flags |= OPT_FOREGROUND;
        break;
      case 'd': {
        int level = 0;
        if (!parse_level(optarg, &level)) {
          vlog_warn("Debug level is not a number: %s\n", optarg);
          exit(1);
        }
        if (set_debuglevel(level) != 0) {
          vlog_warn("Could not set debuglevel to %d\n\n", level);
          exit(1);
        }
        c->opt_flags |= OPT_DEBUG;
        break;
      }
      case 'l':
        c->write_log = 1;
        c->opt_flags |= OPT_WRITE_LOG;
        break;
      case 'T':
        c->test_mode = 1;
        c->opt_flags |= OPT_TEST;
        break;
      case 'R':
        c->record_mode = 1;
        c->opt_flags |= OPT_RECORD;
        break;
      case 'v':
        printf("DEXA version %s\n", DEXA_VERSION);
        fflush(stdout);
        exit(1);
      case 'h':
      case 's':
      default:
        print_usage(stdout);
        exit(1);
    }
  }
}

// A configuration file that cannot be read ends the program with status 1,
// like an incomplete one: the daemon did not start, and a caller must not
// take the end for a normal one.
int config_load(int argc, char *argv[]) {
  config_set_defaults();
  parse_arg(argc, argv);
  dexa_config *c = config_get();
  if (c->opt_flags & OPT_INI) {
    vlog_info("Reading and validating configuration file %s\n", c->ini_path);
    if (config_read(c->ini_path) != 0) {
      vlog_err("Fail to read configuration file %s, exit\n", c->ini_path);
      return 1;
    }
  } else {
    vlog_info("Reading and validating configuration file from default\n");
    if (config_read_default() != 0) {
      vlog_err("No valid configuration file found, exit\n");
      return 1;
    }
  }
  config_validate();
  return 0;
}
