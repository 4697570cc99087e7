// lanprobe's options, result lines (the separator escaped) and the
// publisher's argument vector.
#include <arpa/inet.h>
#include <getopt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace {

// Splits a result line at its unescaped ';' and undoes the escapes.
std::vector<std::string> split_line(const std::string &line) {
  // Tests port parsing, option parsing with its exit-on-help path, and that result lines survive
  // any field text. split_line reverses lanprobe_escape so each field can be compared with its
  // source. device builds a fixed IPv4 device whose only variable part is its name. parse resets
  // the shared options before each getopt run, since parse_options writes into the single
  // process-wide record.
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); i++) {
    // A '\' followed by n or r gives LF or CR, and followed by any other character gives that
    // character. A '\' at the very end is kept as is.
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char n = line[++i];
      fields.back() += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else if (line[i] == ';') {
      fields.emplace_back();
    } else {
      fields.back() += line[i];
    }
  }
  return fields;
}

upnp_device device(const char *friendly) {
  upnp_device d{};
  d.location = "http://192.168.1.20:49152/desc.xml";
  d.family = UPNP_ADDR_V4;
  inet_pton(AF_INET, "192.168.1.20", d.addr);
  d.port = 49152;
  d.expires = 1800;
  snprintf(d.desc.friendly_name, sizeof d.desc.friendly_name, "%s", friendly);
  snprintf(d.desc.manufacturer, sizeof d.desc.manufacturer, "%s", "Acme");
  snprintf(d.desc.model_name, sizeof d.desc.model_name, "%s", "X1");
  snprintf(d.desc.udn, sizeof d.desc.udn, "%s", "uuid:1");
  return d;
}

void parse(std::vector<const char *> args) {
  options_free();
  // Restores every default after freeing the owned strings, so one case's -s or -T cannot leak
  // into the next.
  lanprobe_opts() = lanprobe_options{};
  std::vector<char *> argv;
  for (const char *a : args) argv.push_back(const_cast<char *>(a));
  argv.push_back(nullptr);
  // getopt keeps its place in optind across calls; resetting it makes each parse start after
  // argv[0].
  optind = 1;
  parse_options(static_cast<int>(args.size()), argv.data());
}

TEST(Lanprobe, PortValues) {
  const struct {
    const char *text;
    int value;
  } cases[] = {{"5001", 5001}, {"1", 1},       {"65535", 65535}, {"0", 0},   {"65536", 0},
               {"99999", 0},   {"123456", 0},  {"-1", 0},        {"12a", 0}, {"", 0},
               {" 80", 0},     {nullptr, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(lanprobe_port_value(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(Lanprobe, Options) {
  // -p 0 and -P 0 are both stored as 0, the operand "extra" is ignored, and the two flags combine.
  parse({"lanprobe", "-p", "0", "-M", "-P", "0", "-q", "extra"});
  EXPECT_EQ(lanprobe_opts().scan_port, 0);
  EXPECT_EQ(lanprobe_opts().flags, LANPROBE_PUBLISH | LANPROBE_QUIET);
  // -P 0 publishes to the default port.
  EXPECT_EQ(lanprobe_publish_argv("x")[4], "3881");
  // 70000 is above 65535, so the scan port becomes 0, and the second -s replaces the first.
  parse({"lanprobe", "-p", "70000", "-s", "a", "-s", "broker", "-T", "t/1", "-P", "1884"});
  EXPECT_EQ(lanprobe_opts().scan_port, 0);
  EXPECT_EQ(lanprobe_publish_argv("l"),
            (std::vector<std::string>{"mosquitto_pub", "-h", "broker", "-p", "1884", "-t", "t/1",
                                      "-m", "l"}));
  parse({"lanprobe"});
  EXPECT_EQ(lanprobe_opts().scan_port, LANPROBE_SCAN_PORT);
  EXPECT_EQ(lanprobe_publish_argv("l")[2], "localhost");
  EXPECT_EQ(lanprobe_publish_argv("l")[6], "vtx/upnp");
  options_free();
}

TEST(Lanprobe, HelpAndBadOptionsExitZero) {
  for (std::vector<const char *> args : {std::vector<const char *>{"lanprobe", "-h"},
                                         {"lanprobe", "-x"}, {"lanprobe", "-p"}}) {
    // EXPECT_EXIT runs parse in a child process because usage ends the process; "-p" with no value
    // counts as a missing value.
    EXPECT_EXIT(parse(args), ::testing::ExitedWithCode(0), "") << args[1];
  }
}

TEST(Lanprobe, LinesStaySplittable) {
  // Names with separators, escapes, line breaks and a trailing '\' must come back unchanged from
  // split_line, in exactly eight fields.
  const char *names[] = {"Living Room", "Kitchen; left", "a\\;b", "two\nlines\r", ";;", "x\\"};
  for (const char *n : names) {
    const std::string line = lanprobe_line(device(n));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const std::vector<std::string> f = split_line(line);
    ASSERT_EQ(f.size(), 8u) << line;
    EXPECT_EQ(f[0], "192.168.1.20");
    EXPECT_EQ(f[1], "49152");
    EXPECT_EQ(f[2], "http://192.168.1.20:49152/desc.xml");
    EXPECT_EQ(f[3], n);
    EXPECT_EQ(f[4], "Acme");
    EXPECT_EQ(f[7], "1800");
  }
  // Shows the exact escaping: the name's ';' becomes "\;" while the real separators stay bare.
  EXPECT_EQ(lanprobe_line(device("Kitchen; left")),
            "192.168.1.20;49152;http://192.168.1.20:49152/desc.xml;Kitchen\\; left;Acme;X1;"
            "uuid:1;1800");
  // A host-name location (no address) begins with ';'.
  upnp_device named = device("n");
  named.family = UPNP_ADDR_NONE;
  EXPECT_EQ(lanprobe_line(named).substr(0, 7), ";49152;");
}

TEST(Lanprobe, LongLinesAreCutOutsideEscapes) {
  upnp_device d = device("");
  // 255 ';' and 255 '\' each escape to 510 characters, which takes the line to 1072 characters at
  // shift 0. The 1023-character cut therefore falls inside the run of '\' from the model name.
  memset(d.desc.friendly_name, ';', 255);
  d.desc.friendly_name[255] = '\0';
  memset(d.desc.model_name, '\\', 255);
  d.desc.model_name[255] = '\0';
  // Each extra location character moves the cut by one, so the kept run of '\' alternates between
  // odd and even and both truncation cases are exercised.
  for (int shift = 0; shift < 3; shift++) {
    d.location = std::string("http://192.168.1.20:49152/") + std::string(shift, 'x');
    const std::string line = lanprobe_line(d);
    EXPECT_LE(line.size(), LANPROBE_LINE_MAX);
    size_t run = 0;
    while (run < line.size() && line[line.size() - 1 - run] == '\\') run++;
    EXPECT_EQ(run % 2, 0u) << shift;
  }
}

}  // namespace
