// Table-driven option parser: walking argv, storing values, help and errors.
#include "argparse.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Text shown after an option's names in the help listing; option types without a value, such as
// boolean, bit and group, get none.
const char *type_suffix(int type) {
  switch (type) {
    case ARGPARSE_OPT_INTEGER: return "=<int>";
    case ARGPARSE_OPT_UNSIGNED: return "=<uint>";
    case ARGPARSE_OPT_FLOAT: return "=<flt>";
    case ARGPARSE_OPT_STRING: return "=<str>";
    default: return "";
  }
}

// The text of an option's value: the pending text after "=" or after the
// letter, else the next argument, which is then consumed.
const char *take_value(struct argparse *self, const struct argparse_option *opt, int flags) {
  // argparse_error ends the process, so this function returns only with s set from one of the
  // first two branches.
  const char *s;
  if (self->optvalue) {
    s = self->optvalue;
    self->optvalue = nullptr;
  } else if (self->argc > 1) {
    // Consuming the next argument here also moves argparse_parse's cursor, so its loop step then
    // skips past the value, as in "-o out".
    self->argc--;
    s = *++self->argv;
  } else {
    argparse_error(opt, "requires a value", flags);
  }
  return s;
}

// Skips the same leading white space that strtoul skips, so " -1" also counts as negative.
bool is_negative_text(const char *s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
  return *s == '-';
}

// Matches "name" or "name=value"; sets *value to the text after "=".
bool long_match(const char *name, const char *arg, const char **value) {
  // Only a whole name matches: for name "verb", "verbose" fails at 'o', while "verb" and "verb=x"
  // match.
  size_t n = strlen(name);
  if (strncmp(name, arg, n) != 0) return false;
  if (arg[n] == '\0') {
    *value = nullptr;
    return true;
  }
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return true;
  }
  return false;
}

int parse_short(struct argparse *self) {
  for (const argparse_option *opt = self->options; opt->type != ARGPARSE_OPT_END; opt++) {
    // Inside a cluster such as "-abc", the letter compared is the first pending character of
    // optvalue.
    if (opt->short_name && opt->short_name == *self->optvalue) {
      // Leaves the rest of the cluster pending, so "-ofile" hands "file" to take_value, which
      // clears optvalue and ends the caller's loop.
      self->optvalue = self->optvalue[1] ? self->optvalue + 1 : nullptr;
      return argparse_getvalue(self, opt, 0);
    }
  }
  return -2;
}

int parse_long(struct argparse *self, const char *arg) {
  const char *value = nullptr;
  for (const argparse_option *opt = self->options; opt->type != ARGPARSE_OPT_END; opt++) {
    if (opt->long_name && long_match(opt->long_name, arg, &value)) {
      // Cleared again after the call, so text after "=" given to a boolean or bit option is
      // dropped without an error.
      self->optvalue = value;
      int rc = argparse_getvalue(self, opt, ARGPARSE_OPT_LONG);
      self->optvalue = nullptr;
      return rc;
    }
  }
  // Negation is tried only after no option matched directly, so an option literally named "no-x"
  // takes precedence.
  if (strncmp(arg, "no-", 3) != 0) return -2;
  for (const argparse_option *opt = self->options; opt->type != ARGPARSE_OPT_END; opt++) {
    if (!opt->long_name || (opt->flags & OPT_NONEG)) continue;
    // Only boolean and bit options can be negated; "--no-name" on any other type is reported as
    // unknown.
    if (opt->type != ARGPARSE_OPT_BOOLEAN && opt->type != ARGPARSE_OPT_BIT) continue;
    if (long_match(opt->long_name, arg + 3, &value)) {
      self->optvalue = value;
      int rc = argparse_getvalue(self, opt, ARGPARSE_OPT_LONG | ARGPARSE_OPT_UNSET);
      self->optvalue = nullptr;
      return rc;
    }
  }
  return -2;
}

}  // namespace

void argparse_init(struct argparse *self, const struct argparse_option *options,
                   const char *const *usages, int flags) {
  // Zeroing clears the description, epilog and parse state that later calls read.
  memset(self, 0, sizeof(*self));
  self->options = options;
  self->usages = usages;
  self->flags = flags;
}

void argparse_describe(struct argparse *self, const char *description, const char *epilog) {
  self->description = description;
  self->epilog = epilog;
}

void argparse_error(const struct argparse_option *opt, const char *reason, int flags) {
  // Uses the long name only when the option was spelled in long form, so the message quotes what
  // the user typed.
  if ((flags & ARGPARSE_OPT_LONG) && opt->long_name)
    fprintf(stderr, "error: option `--%s` %s\n", opt->long_name, reason);
  else
    fprintf(stderr, "error: option `-%c` %s\n", opt->short_name, reason);
  exit(1);
}

int argparse_getvalue(struct argparse *self, const struct argparse_option *opt, int flags) {
  if (opt->value) {
    switch (opt->type) {
      case ARGPARSE_OPT_BOOLEAN: {
        int *v = static_cast<int *>(opt->value);
        if (flags & ARGPARSE_OPT_UNSET) {
          // A counter: each "--verbose" adds one up to INT_MAX, each "--no-verbose" takes one off
          // and never goes below zero.
          if (*v > 0) (*v)--;
          if (*v < 0) *v = 0;
        } else if (*v < INT_MAX) {
          (*v)++;
        }
        break;
      }
      case ARGPARSE_OPT_BIT: {
        int *v = static_cast<int *>(opt->value);
        if (flags & ARGPARSE_OPT_UNSET)
          *v &= ~static_cast<int>(opt->data);
        else
          *v |= static_cast<int>(opt->data);
        break;
      }
      case ARGPARSE_OPT_STRING:
        *static_cast<const char **>(opt->value) = take_value(self, opt, flags);
        break;
      case ARGPARSE_OPT_INTEGER: {
        const char *s = take_value(self, opt, flags);
        char *end = nullptr;
        errno = 0;
        // Base 0 accepts "0x10" as 16 and "010" as 8.
        long l = strtol(s, &end, 0);
        // The range of int, on every word size alike.
        if (errno == ERANGE || l > INT_MAX || l < INT_MIN)
          argparse_error(opt, "numerical result out of range", flags);
        if (end == s || *end != '\0') argparse_error(opt, "expects an integer value", flags);
        *static_cast<int *>(opt->value) = static_cast<int>(l);
        break;
      }
      case ARGPARSE_OPT_UNSIGNED: {
        const char *s = take_value(self, opt, flags);
        char *end = nullptr;
        errno = 0;
        unsigned long ul = strtoul(s, &end, 0);
        if (errno == ERANGE) argparse_error(opt, "numerical result out of range", flags);
        // strtoul negates a leading "-" in unsigned long arithmetic; do it in
        // 32 bits so that "-1" is the largest unsigned int everywhere.
        unsigned long magnitude = is_negative_text(s) ? 0UL - ul : ul;
        if (magnitude > UINT_MAX) argparse_error(opt, "numerical result out of range", flags);
        if (end == s || *end != '\0')
          argparse_error(opt, "expects an unsigned integer value", flags);
        unsigned int u = static_cast<unsigned int>(magnitude);
        *static_cast<unsigned int *>(opt->value) = is_negative_text(s) ? 0U - u : u;
        break;
      }
      case ARGPARSE_OPT_FLOAT: {
        const char *s = take_value(self, opt, flags);
        char *end = nullptr;
        errno = 0;
        float f = strtof(s, &end);
        if (errno == ERANGE) argparse_error(opt, "numerical result out of range", flags);
        if (end == s || *end != '\0') argparse_error(opt, "expects a numerical value", flags);
        *static_cast<float *>(opt->value) = f;
        break;
      }
      default:
        break;
    }
  }
  // The callback runs after any value is stored, and its result becomes argparse_parse's rc, where
  // -2 is read as an unknown option.
  if (opt->callback) return opt->callback(self, opt);
  return 0;
}

int argparse_parse(struct argparse *self, int argc, char **argv) {
  for (const argparse_option *opt = self->options; opt->type != ARGPARSE_OPT_END; opt++) {
    // Only a message is printed here; parsing goes on.
    if (opt->type > ARGPARSE_OPT_STRING) fprintf(stderr, "wrong option type: %d", opt->type);
  }

  // A program can be started with an empty argument vector (argc 0, argv
  // holding only the null entry): nothing to skip, nothing left.
  if (argc < 1 || !argv) {
    self->argc = 0;
    self->argv = argv;
    self->out = argv;
    self->cpidx = 0;
    self->optvalue = nullptr;
    return 0;
  }

  self->argc = argc - 1;
  self->argv = argv + 1;
  self->out = argv;
  self->cpidx = 0;
  self->optvalue = nullptr;

  for (; self->argc > 0; self->argc--, self->argv++) {
    const char *arg = self->argv[0];
    int rc;
    // A lone "-" counts as a positional argument.
    if (arg[0] != '-' || arg[1] == '\0') {
      if (self->flags & ARGPARSE_STOP_AT_NON_OPTION) break;
      // Positional arguments are packed at the front of argv itself, overwriting entries already
      // read, so the caller's argv is reordered.
      self->out[self->cpidx++] = self->argv[0];
      continue;
    }
    if (arg[1] != '-') {
      self->optvalue = arg + 1;
      rc = parse_short(self);
      while (rc != -2 && self->optvalue) rc = parse_short(self);
      self->optvalue = nullptr;
    } else if (arg[2] == '\0') {
      // "--": consumed; everything after it stays as it is.
      self->argc--;
      self->argv++;
      break;
    } else {
      rc = parse_long(self, arg + 2);
    }
    if (rc != -2) continue;
    if (self->flags & ARGPARSE_IGNORE_UNKNOWN_ARGS) continue;
    fprintf(stderr, "error: unknown option `%s`\n", self->argv[0]);
    argparse_usage(self);
    exit(1);
  }

  // The source and destination can overlap inside argv, so memmove is needed; this appends the
  // arguments left after a break or "--".
  memmove(self->out + self->cpidx, self->argv, static_cast<size_t>(self->argc) * sizeof(*self->out));
  // Fits because argv[argc] is the terminating null slot, so out has argc+1 entries and cpidx+argc
  // never exceeds argc.
  self->out[self->cpidx + self->argc] = nullptr;
  // The result counts the arguments left in argv with options removed, e.g. "prog -v a b" returns
  // 2 with argv now {"a","b",NULL}.
  return self->cpidx + self->argc;
}

void argparse_usage(struct argparse *self) {
  if (self->usages && self->usages[0]) {
    printf("Usage: %s\n", self->usages[0]);
    for (const char *const *u = self->usages + 1; *u; u++) {
      if (**u) printf("   or: %s\n", *u);
    }
  } else {
    printf("Usage:\n");
  }
  if (self->description) printf("%s\n", self->description);
  putchar('\n');

  size_t width = 0;
  for (const argparse_option *opt = self->options; opt->type != ARGPARSE_OPT_END; opt++) {
    size_t len = 0;
    if (opt->short_name) len += 2;
    if (opt->short_name && opt->long_name) len += 2;
    if (opt->long_name) len += strlen(opt->long_name) + 2;
    len += strlen(type_suffix(opt->type));
    // Rounds up to a multiple of 4: "-v, --verbose=<int>" is 19 characters and becomes 20.
    len = (len + 3) & ~static_cast<size_t>(3);
    if (len > width) width = len;
  }
  width += 4;

  for (const argparse_option *opt = self->options; opt->type != ARGPARSE_OPT_END; opt++) {
    const char *help = opt->help ? opt->help : "";
    if (opt->type == ARGPARSE_OPT_GROUP) {
      printf("\n%s\n", help);
      continue;
    }
    size_t pos = 4;
    printf("    ");
    if (opt->short_name) {
      printf("-%c", opt->short_name);
      pos += 2;
    }
    if (opt->short_name && opt->long_name) {
      printf(", ");
      pos += 2;
    }
    if (opt->long_name) {
      printf("--%s", opt->long_name);
      pos += strlen(opt->long_name) + 2;
    }
    const char *suffix = type_suffix(opt->type);
    printf("%s", suffix);
    pos += strlen(suffix);
    size_t pad;
    if (pos <= width) {
      pad = width - pos;
    } else {
      // A name wider than the column puts its help on the next line, indented by width+2.
      putchar('\n');
      pad = width;
    }
    printf("%*s%s\n", static_cast<int>(pad + 2), "", help);
  }
  if (self->epilog) printf("%s\n", self->epilog);
}

int argparse_print_help(struct argparse *self) {
  argparse_usage(self);
  return 0;
}

int argparse_help_cb(struct argparse *self, const struct argparse_option *option) {
  (void)option;
  // Ends the process with status 0, so argparse_parse never returns after help was asked for.
  argparse_usage(self);
  exit(0);
}
