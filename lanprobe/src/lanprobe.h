// lanprobe: one UPnP search on every local interface address, one line per
// root device found, optionally published over MQTT with mosquitto_pub.
#ifndef LANPROBE_LANPROBE_H
#define LANPROBE_LANPROBE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "data_provider/upnp_dp.h"

constexpr uint8_t LANPROBE_QUIET = 2;
constexpr uint8_t LANPROBE_PUBLISH = 4;
constexpr uint16_t LANPROBE_SCAN_PORT = 5000;
constexpr int LANPROBE_MQTT_PORT = 3881;
constexpr int LANPROBE_MX = 5;
// Characters of one result line at most.
constexpr size_t LANPROBE_LINE_MAX = 1023;
// Seconds one mosquitto_pub may take.
constexpr int LANPROBE_PUBLISH_TIMEOUT = 10;

struct lanprobe_options {
  uint16_t scan_port = LANPROBE_SCAN_PORT;
  char *mqtt_server = nullptr;  // owned; null: "localhost"
  int mqtt_port = LANPROBE_MQTT_PORT;
  char *topic = nullptr;        // owned; null: "vtx/upnp"
  uint8_t flags = 0;
};

lanprobe_options &lanprobe_opts();

// Fills the options from the command line; prints the help and ends the
// process (status 0) for -h, an unknown option or a missing value.
void parse_options(int argc, char **argv);
[[noreturn]] void usage(char **argv);
void options_free();

// A port text: a decimal number from 1 to 65535, else 0.
int lanprobe_port_value(const char *text);

// One field of a result line with the separator escaped: '\' becomes "\\",
// ';' becomes "\;", a line feed "\n" and a carriage return "\r", so a line
// always splits into its eight fields at the unescaped ';'.
std::string lanprobe_escape(const char *text);
// The result line of one device (no line end), at most LANPROBE_LINE_MAX
// characters, never cut inside an escape.
std::string lanprobe_line(const upnp_device &dev);
// The argument vector of one publication.
std::vector<std::string> lanprobe_publish_argv(const std::string &line);

// Writes the lines to file (null: stdout) unless quiet, publishing each
// first when asked to.
void upnpdp_show_result(FILE *file);

// Notes the DHCP leases of the keel core's client table (its entries with
// DHCP data, read from keel:mac_cache_path as dexa reads it); the number
// noted.
int lanprobe_read_leases();

int lanprobe_main(int argc, char **argv);

#endif
