// The daemon's command line.
#ifndef DEXA_UTILS_ARG_H
#define DEXA_UTILS_ARG_H

#include <cstdio>

#define DEXA_VERSION "0.2.4.2.7503423"

// Applies the command line to the configuration record. Ends the process
// with status 1 for -h, -v, an unknown option, a bad -d and a path that does
// not fit its field.
void parse_arg(int argc, char *argv[]);

// Fills the configuration record: defaults, the command line, then the INI
// file named by -c or found by the default search, then the completeness
// check. 0, or the exit status the program ends with when the configuration
// cannot be read (an incomplete one ends the process with 1 itself).
int config_load(int argc, char *argv[]);

// Prints the usage text to out.
void print_usage(FILE *out);

#endif
