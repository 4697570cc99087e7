// Table-driven command-line option parser of keelctl.
//
// A caller describes its options as an array of rows ended by an END row,
// binds it with its usage lines and flags to a parser context and lets
// argparse_parse walk argv: values are stored through each row's pointer,
// callbacks run, help and errors are printed, and the non-option arguments
// are left at the front of argv.
#ifndef KEELCTL_ARGPARSE_H
#define KEELCTL_ARGPARSE_H

#include <cstdint>

struct argparse;
struct argparse_option;

typedef int argparse_callback(struct argparse *self, const struct argparse_option *option);

enum argparse_option_type {
  ARGPARSE_OPT_END = 0,
  ARGPARSE_OPT_GROUP = 1,
  ARGPARSE_OPT_BOOLEAN = 2,
  ARGPARSE_OPT_BIT = 3,
  ARGPARSE_OPT_INTEGER = 4,
  ARGPARSE_OPT_UNSIGNED = 5,
  ARGPARSE_OPT_FLOAT = 6,
  ARGPARSE_OPT_STRING = 7,
};

// Row flags.
enum { OPT_NONEG = 1 };

// Parser flags.
enum {
  ARGPARSE_STOP_AT_NON_OPTION = 1,
  ARGPARSE_IGNORE_UNKNOWN_ARGS = 2,
};

// Flags of argparse_getvalue: the "no-" form was used; the long form was used.
enum {
  ARGPARSE_OPT_UNSET = 1,
  ARGPARSE_OPT_LONG = 2,
};

struct argparse_option {
  int type;
  char short_name;
  const char *long_name;
  void *value;  // int, unsigned int, float or const char * as the type says
  const char *help;
  argparse_callback *callback;
  intptr_t data;  // bit mask of a BIT row
  int flags;
};

struct argparse {
  const struct argparse_option *options;
  const char *const *usages;  // ended by a null entry
  int flags;
  const char *description;
  const char *epilog;
  // walking state
  int argc;
  char **argv;
  char **out;
  int cpidx;
  const char *optvalue;
};

void argparse_init(struct argparse *self, const struct argparse_option *options,
                   const char *const *usages, int flags);
void argparse_describe(struct argparse *self, const char *description, const char *epilog);
// Returns the number of arguments left; argv then holds the collected
// non-options, the unparsed rest and a null entry. argv[0] is skipped.
int argparse_parse(struct argparse *self, int argc, char **argv);
void argparse_usage(struct argparse *self);
int argparse_print_help(struct argparse *self);
// Callback of every -h/--help row: prints the help and exits with status 0.
int argparse_help_cb(struct argparse *self, const struct argparse_option *option);
int argparse_getvalue(struct argparse *self, const struct argparse_option *opt, int flags);
[[noreturn]] void argparse_error(const struct argparse_option *opt, const char *reason, int flags);

// Row builders.
constexpr argparse_option OPT_END() { return {ARGPARSE_OPT_END, 0, nullptr, nullptr, nullptr, nullptr, 0, 0}; }
constexpr argparse_option OPT_GROUP(const char *heading) {
  return {ARGPARSE_OPT_GROUP, 0, nullptr, nullptr, heading, nullptr, 0, 0};
}
constexpr argparse_option OPT_HELP() {
  return {ARGPARSE_OPT_BOOLEAN, 'h', "help", nullptr, "show this help message and exit",
          argparse_help_cb, 0, OPT_NONEG};
}
constexpr argparse_option OPT_ROW(int type, char s, const char *l, void *v, const char *help = "",
                                  argparse_callback *cb = nullptr, intptr_t data = 0, int flags = 0) {
  return {type, s, l, v, help, cb, data, flags};
}

#endif
