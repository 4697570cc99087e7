// The option parser: values, forms, flags, help text, errors and exits.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "argparse.h"
#include "child.h"

namespace {

// Every option of kTable writes into one field of the global g, and parse resets g before each run
// so rows cannot leak into one another.
struct test_opts {
  int en, bit, type, count, relative;
  unsigned uns;
  float ratio;
  const char *str;
  int en_calls;
};
test_opts g;
std::optional<std::string> g_str;  // a copy of g.str, taken while argv lives

// Callback for en: counting its calls shows it runs once for each -e, --en and --no-en, as the
// rows with en_calls 2 and 3 check.
int en_cb(struct argparse *, const struct argparse_option *) {
  g.en_calls++;
  return 0;
}

// The empty entry prints no line: in kHelp the first entry follows "Usage:" and the third follows
// "   or:".
const char *const kUsages[] = {"prog [options]", "", "prog other", nullptr};

const argparse_option kTable[] = {
    OPT_HELP(),
    OPT_GROUP("Basic"),
    OPT_ROW(ARGPARSE_OPT_BOOLEAN, 'e', "en", &g.en, "enable", en_cb),
    OPT_ROW(ARGPARSE_OPT_BIT, 'b', "bit", &g.bit, "bit four", nullptr, 4),
    OPT_ROW(ARGPARSE_OPT_INTEGER, 't', "type", &g.type, "the type"),
    OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "count", &g.count),
    OPT_ROW(ARGPARSE_OPT_INTEGER, 0, "relative", &g.relative),
    OPT_ROW(ARGPARSE_OPT_UNSIGNED, 'u', "uns", &g.uns),
    OPT_ROW(ARGPARSE_OPT_FLOAT, 0, "ratio", &g.ratio),
    OPT_ROW(ARGPARSE_OPT_STRING, 's', "str", &g.str, "a text"),
    OPT_END(),
};

// Expected -h output for kTable; options with no help text still get the padded column, hence the
// trailing blanks.
const char kHelp[] =
    "Usage: prog [options]\n"
    "   or: prog other\n"
    "Desc.\n"
    "\n"
    "    -h, --help        show this help message and exit\n"
    "\nBasic\n"
    "    -e, --en          enable\n"
    "    -b, --bit         bit four\n"
    "    -t, --type=<int>  the type\n"
    "    --count=<int>     \n"
    "    --relative=<int>  \n"
    "    -u, --uns=<uint>  \n"
    "    --ratio=<flt>     \n"
    "    -s, --str=<str>   a text\n"
    "Bye.\n";

// argv as the parser gets it, owning its texts.
struct args {
  std::vector<std::string> text;
  std::vector<char *> argv;
  explicit args(std::vector<std::string> a) : text(std::move(a)) {
    // These pointers into text stay valid because text is never resized after this loop; the null
    // entry ends the vector the way a C argv ends.
    for (auto &s : text) argv.push_back(&s[0]);
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
};

// Parses with a fresh option record; returns the arguments left.
std::vector<std::string> parse(std::vector<std::string> a, int flags, int *left = nullptr) {
  g = test_opts{};
  args in(std::move(a));
  struct argparse ap;
  argparse_init(&ap, kTable, kUsages, flags);
  argparse_describe(&ap, "Desc.", "Bye.");
  // The parser returns how many arguments are left and moves them to the front of argv, and the
  // check below relies on a null entry right after them.
  int n = argparse_parse(&ap, in.argc(), in.argv.data());
  if (left) *left = n;
  g_str = g.str ? std::optional<std::string>(g.str) : std::nullopt;
  std::vector<std::string> rest;
  for (int i = 0; i < n; i++) rest.emplace_back(in.argv[static_cast<size_t>(i)]);
  EXPECT_EQ(in.argv[static_cast<size_t>(n)], nullptr);
  return rest;
}

TEST(Argparse, ValuesAndForms) {
  struct row {
    std::vector<std::string> argv;
    int flags;
    std::vector<std::string> rest;
    int en, bit, type, count, relative;
    unsigned uns;
    int en_calls;
  };
  // Each row gives argv, the parser flags, the arguments left and the expected fields.
  // "--count=0x10" gives 16 and "--type 010" gives 8, so integers follow C base prefixes. "-eet3"
  // sets en twice and type to 3, because short flags bundle until one of them takes the rest as
  // its value. "--bit --no-bit" first sets bit 4 and then clears it. "--" and STOP_AT_NON_OPTION
  // both stop option parsing.
  const row rows[] = {
      {{"prog", "-t2", "a"}, 0, {"a"}, 0, 0, 2, 0, 0, 0, 0},
      {{"prog", "-t", "7"}, 0, {}, 0, 0, 7, 0, 0, 0, 0},
      {{"prog", "--relative=5"}, 0, {}, 0, 0, 0, 0, 5, 0, 0},
      {{"prog", "--relative", "5"}, 0, {}, 0, 0, 0, 0, 5, 0, 0},
      {{"prog", "--count=0x10", "--type", "010"}, 0, {}, 0, 0, 8, 16, 0, 0, 0},
      {{"prog", "--count=-3"}, 0, {}, 0, 0, 0, -3, 0, 0, 0},
      {{"prog", "-eb"}, 0, {}, 1, 4, 0, 0, 0, 0, 1},
      {{"prog", "-eet3"}, 0, {}, 2, 0, 3, 0, 0, 0, 2},
      {{"prog", "--en", "--en", "--no-en"}, 0, {}, 1, 0, 0, 0, 0, 0, 3},
      {{"prog", "--no-en"}, 0, {}, 0, 0, 0, 0, 0, 0, 1},
      {{"prog", "--bit", "--no-bit"}, 0, {}, 0, 0, 0, 0, 0, 0, 0},
      {{"prog", "--uns=-1"}, 0, {}, 0, 0, 0, 0, 0, UINT_MAX, 0},
      {{"prog", "-u", "4294967295"}, 0, {}, 0, 0, 0, 0, 0, UINT_MAX, 0},
      {{"prog", "a", "-", "b", "-t", "1"}, 0, {"a", "-", "b"}, 0, 0, 1, 0, 0, 0, 0},
      {{"prog", "a", "--", "-t", "3"}, 0, {"a", "-t", "3"}, 0, 0, 0, 0, 0, 0, 0},
      {{"prog", "-e", "mod", "-t", "3"}, ARGPARSE_STOP_AT_NON_OPTION, {"mod", "-t", "3"}, 1, 0, 0, 0, 0, 0, 1},
      {{"prog", "get", "--nosuch", "-x", "-t", "4"}, ARGPARSE_IGNORE_UNKNOWN_ARGS, {"get"}, 0, 0, 4, 0, 0, 0, 0},
      {{"prog", "--relative5", "get"}, ARGPARSE_IGNORE_UNKNOWN_ARGS, {"get"}, 0, 0, 0, 0, 0, 0, 0},
      {{"prog", "--no-help", "get"}, ARGPARSE_IGNORE_UNKNOWN_ARGS, {"get"}, 0, 0, 0, 0, 0, 0, 0},
      {{"prog"}, 0, {}, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.argv));
    EXPECT_EQ(parse(r.argv, r.flags), r.rest);
    EXPECT_EQ(g.en, r.en);
    EXPECT_EQ(g.bit, r.bit);
    EXPECT_EQ(g.type, r.type);
    EXPECT_EQ(g.count, r.count);
    EXPECT_EQ(g.relative, r.relative);
    EXPECT_EQ(g.uns, r.uns);
    EXPECT_EQ(g.en_calls, r.en_calls);
  }
}

// An empty argument vector (argc 0: only the null entry) leaves nothing,
// with either flag and without touching memory outside the array.
TEST(Argparse, EmptyArgumentVector) {
  for (int flags : {0, int{ARGPARSE_STOP_AT_NON_OPTION}, int{ARGPARSE_IGNORE_UNKNOWN_ARGS}}) {
    SCOPED_TRACE(flags);
    g = test_opts{};
    char *argv[] = {nullptr};
    struct argparse ap;
    argparse_init(&ap, kTable, kUsages, flags);
    EXPECT_EQ(argparse_parse(&ap, 0, argv), 0);
    EXPECT_EQ(argv[0], nullptr);
    EXPECT_EQ(g.en + g.type, 0);
  }
}

TEST(Argparse, StringAndFloat) {
  // "-sabc" attaches the value to the short name; "--str=" gives an empty value rather than no
  // value.
  parse({"prog", "-sabc", "--ratio", "2.5"}, 0);
  EXPECT_EQ(g_str.value_or("(none)"), "abc");
  EXPECT_FLOAT_EQ(g.ratio, 2.5f);
  parse({"prog", "--str=", "--ratio=-0.25"}, 0);
  EXPECT_EQ(g_str.value_or("(none)"), "");
  EXPECT_FLOAT_EQ(g.ratio, -0.25f);
  parse({"prog", "-s", "-t", "--str", "x y"}, 0);
  EXPECT_EQ(g_str.value_or("(none)"), "x y");
  EXPECT_EQ(g.type, 0);  // "-t" was taken as the value of -s
}

// A BIT option ORs its value into the field: 1 | 4 gives 5.
TEST(Argparse, BitKeepsOtherBits) {
  g = test_opts{};
  g.bit = 1;
  args in({"prog", "--bit"});
  struct argparse ap;
  argparse_init(&ap, kTable, kUsages, 0);
  argparse_parse(&ap, in.argc(), in.argv.data());
  EXPECT_EQ(g.bit, 5);
}

TEST(Argparse, HelpText) {
  // Help ends the process, so it runs in a child; status 0 instead of the lambda's 99 shows that
  // parse never returned.
  child_result r = run_in_child([] {
    parse({"prog", "-t", "1", "-h", "-t", "2"}, 0);
    return 99;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHelp);
  EXPECT_EQ(r.err, "");

  // --help behaves alike, also with unknown options ignored.
  r = run_in_child([] {
    parse({"prog", "get", "--help"}, ARGPARSE_IGNORE_UNKNOWN_ARGS);
    return 99;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHelp);
}

TEST(Argparse, UsageWithoutLinesOrTexts) {
  static const argparse_option table[] = {OPT_HELP(), OPT_END()};
  child_result r = run_in_child([] {
    struct argparse ap;
    // With no usage lines and no texts, the help is just "Usage:", a blank line and the options,
    // padded to the shorter width that --help alone needs.
    argparse_init(&ap, table, nullptr, 0);
    return argparse_print_help(&ap);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Usage:\n\n    -h, --help    show this help message and exit\n");
}

TEST(Argparse, ErrorsEndTheRun) {
  struct row {
    std::vector<std::string> argv;
    int flags;
    const char *err;
  };
  // Each error goes to stderr and ends the run with status 1. 99999999999 overflows int and
  // 4294967296 overflows unsigned, while 4294967295 was accepted in ValuesAndForms.
  const row rows[] = {
      {{"prog", "-t"}, 0, "error: option `-t` requires a value\n"},
      {{"prog", "get", "--type"}, ARGPARSE_IGNORE_UNKNOWN_ARGS, "error: option `--type` requires a value\n"},
      {{"prog", "--count=12x"}, 0, "error: option `--count` expects an integer value\n"},
      {{"prog", "--count="}, 0, "error: option `--count` expects an integer value\n"},
      {{"prog", "-t", "99999999999"}, 0, "error: option `-t` numerical result out of range\n"},
      {{"prog", "--uns", "4294967296"}, 0, "error: option `--uns` numerical result out of range\n"},
      {{"prog", "-u1.5"}, 0, "error: option `-u` expects an unsigned integer value\n"},
      {{"prog", "--ratio=x"}, 0, "error: option `--ratio` expects a numerical value\n"},
      {{"prog", "--ratio=1e99"}, 0, "error: option `--ratio` numerical result out of range\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.argv));
    child_result c = run_in_child([&] {
      parse(r.argv, r.flags);
      return 99;
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.out, "");
  }
}

TEST(Argparse, UnknownOptionWithoutIgnoreFlag) {
  // Without IGNORE_UNKNOWN_ARGS an unknown option prints an error naming the argument as typed,
  // prints the full help on stdout and exits with 1. "-ex" shows that the whole bundle is named,
  // and --no-help shows that help has no negated form.
  const std::vector<std::vector<std::string>> cases = {
      {"prog", "--nosuch"}, {"prog", "--no-help"}, {"prog", "--relative5"}, {"prog", "-x"}, {"prog", "-ex"}};
  for (const auto &argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    child_result c = run_in_child([&] {
      parse(argv, ARGPARSE_STOP_AT_NON_OPTION);
      return 99;
    });
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "error: unknown option `" + argv[1] + "`\n");
    EXPECT_EQ(c.out, kHelp);
  }
}

TEST(Argparse, CallbackResultMinusTwoIsUnknown) {
  static int seen;
  // The callback returns -2, which the parser reports as an unknown option and not as a failure of
  // the option.
  static const argparse_option table[] = {
      OPT_ROW(ARGPARSE_OPT_BOOLEAN, 'r', "refuse", &seen, "",
              [](struct argparse *, const struct argparse_option *) { return -2; }),
      OPT_END(),
  };
  child_result c = run_in_child([] {
    args in({"prog", "--refuse"});
    struct argparse ap;
    argparse_init(&ap, table, nullptr, 0);
    argparse_parse(&ap, in.argc(), in.argv.data());
    return 99;
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "error: unknown option `--refuse`\n");
}

TEST(Argparse, WrongOptionTypeIsReported) {
  static const argparse_option table[] = {
      {9, 'z', "zed", nullptr, "", nullptr, 0, 0},
      OPT_END(),
  };
  child_result c = run_in_child([] {
    args in({"prog", "x"});
    struct argparse ap;
    argparse_init(&ap, table, nullptr, 0);
    return argparse_parse(&ap, in.argc(), in.argv.data());
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "wrong option type: 9");
}

}  // namespace
