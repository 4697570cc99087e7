// lanprobe's result lines and their publication.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "lanprobe.h"
#include "vexec.h"
#include "vlog.h"

// Turns each found UPnP device into one ';'-separated result line, then writes or publishes it.
// lanprobe_escape makes every text field safe to split, and lanprobe_line joins the eight fields
// and caps the length without cutting an escape. lanprobe_publish_argv builds a mosquitto_pub
// argument vector from the shared options. upnpdp_show_result walks the device list through
// show_one, which publishes each line before printing it, and flushes the output at the end.
std::string lanprobe_escape(const char *text) {
  std::string out;
  for (const char *p = text ? text : ""; *p; p++) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += *p;
    }
  }
  return out;
}

std::string lanprobe_line(const upnp_device &dev) {
  // The address stays empty for any family other than IPv4 and IPv6, so such a line starts with
  // ';'.
  char addr[INET6_ADDRSTRLEN] = "";
  if (dev.family == UPNP_ADDR_V4) inet_ntop(AF_INET, dev.addr, addr, sizeof addr);
  else if (dev.family == UPNP_ADDR_V6) inet_ntop(AF_INET6, dev.addr, addr, sizeof addr);
  std::string line = std::string(addr) + ";" + std::to_string(dev.port) + ";" +
                     lanprobe_escape(dev.location.c_str()) + ";" +
                     lanprobe_escape(dev.desc.friendly_name) + ";" +
                     lanprobe_escape(dev.desc.manufacturer) + ";" +
                     lanprobe_escape(dev.desc.model_name) + ";" + lanprobe_escape(dev.desc.udn) +
                     ";" + std::to_string(dev.expires);
  if (line.size() > LANPROBE_LINE_MAX) {
    line.resize(LANPROBE_LINE_MAX);
    // Never end in half an escape: drop an odd trailing run of '\'.
    size_t run = 0;
    while (run < line.size() && line[line.size() - 1 - run] == '\\') run++;
    // An odd run means the last '\' opens an escape whose second character was cut. Three trailing
    // '\' keep one escaped '\' and lose the dangling one.
    if (run % 2 == 1) line.pop_back();
  }
  return line;
}

std::vector<std::string> lanprobe_publish_argv(const std::string &line) {
  const lanprobe_options &o = lanprobe_opts();
  // A port below 1, such as a bad -P value leaves, falls back to 3881.
  const int port = o.mqtt_port < 1 ? LANPROBE_MQTT_PORT : o.mqtt_port;
  return {"mosquitto_pub", "-h", o.mqtt_server ? o.mqtt_server : "localhost",
          "-p", std::to_string(port), "-t", o.topic ? o.topic : "vtx/upnp", "-m", line};
}

namespace {

struct show_ctx {
  FILE *out;
};

void show_one(const upnp_device &dev, void *arg) {
  auto *ctx = static_cast<show_ctx *>(arg);
  const lanprobe_options &o = lanprobe_opts();
  const std::string line = lanprobe_line(dev);
  if (o.flags & LANPROBE_PUBLISH) {
    // Each value its own argument; no shell sees the line.
    std::vector<std::string> args = lanprobe_publish_argv(line);
    std::vector<char *> argv;
    // The pointers point into args, which outlives the call, and the vector ends with null.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // A nonzero result is only logged; the line is still printed unless quiet is set.
    if (v_exec_timeout(argv.data(), LANPROBE_PUBLISH_TIMEOUT, nullptr, nullptr) != 0)
      vlog_err("Fail to publish UPnP data to MQTT\n");
  }
  if (!(o.flags & LANPROBE_QUIET)) fprintf(ctx->out, "%s\n", line.c_str());
}

}  // namespace

void upnpdp_show_result(FILE *file) {
  show_ctx ctx{file ? file : stdout};
  upnpdp_for_each(show_one, &ctx);
  fflush(ctx.out);
}
