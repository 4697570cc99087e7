// lanprobe's result line of a device over arbitrary device texts. The input:
// one byte for the address family, two for the port, four for the max-age,
// then the location, friendly name, manufacturer, model name and UDN, each
// ended by a NUL byte (the last by the end of the input). Whatever the
// texts, the line is at most 1023 characters, holds no line end, ends in
// no half escape, and read back by a reader that splits at the unescaped
// ';' and undoes the escapes it gives the device's eight fields, whole when
// they fit and otherwise cut in the last field the line reaches. The line's
// publication (-M) is mosquitto_pub's nine arguments: the options as set
// on the command line (the defaults, or those given), then -m and the line
// as one argument, exactly, which no program could take for an option.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lanprobe.h"

namespace {

// The fields of a line as a reader sees them; false when an escape is
// broken (a '\' at the end or before a letter that is no escape).
bool read_line(const std::string &line, std::vector<std::string> *fields) {
  fields->assign(1, std::string());
  for (size_t i = 0; i < line.size(); i++) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size()) return false;
      const char e = line[++i];
      if (e == 'n') fields->back() += '\n';
      else if (e == 'r') fields->back() += '\r';
      else if (e == '\\' || e == ';') fields->back() += e;
      else return false;
    } else if (c == ';') {
      fields->emplace_back();
    } else {
      fields->back() += c;
    }
  }
  return true;
}

// The length of a field once escaped.
size_t escaped_size(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += (c == '\\' || c == ';' || c == '\n' || c == '\r') ? 2 : 1;
  return n;
}

void put_text(char *dst, const std::string &src) {
  const size_t n = src.size() < UPNP_TEXT_SIZE - 1 ? src.size() : UPNP_TEXT_SIZE - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The argument vector of the line's publication under the options set now.
void check_publish(const std::string &line, const char *server, const char *port,
                   const char *topic) {
  const std::vector<std::string> argv = lanprobe_publish_argv(line);
  const std::vector<std::string> want = {"mosquitto_pub", "-h", server, "-p", port,
                                         "-t",            topic, "-m",  line};
  if (argv != want) __builtin_trap();
  // The message is one argument as a program sees it: no NUL cuts it, no
  // dash makes it an option.
  if (argv[8].find('\0') != std::string::npos || argv[8].empty() || argv[8][0] == '-')
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 7) return 0;
  upnp_device dev{};
  const uint8_t fam = data[0] % 3;
  dev.family = fam == 0 ? UPNP_ADDR_NONE : fam == 1 ? UPNP_ADDR_V4 : UPNP_ADDR_V6;
  for (size_t i = 0; i < 16; i++) dev.addr[i] = static_cast<uint8_t>(data[0] * 37 + i * 11);
  dev.port = static_cast<uint16_t>(data[1] << 8 | data[2]);
  uint32_t age;
  memcpy(&age, data + 3, 4);
  dev.expires = static_cast<int32_t>(age);
  std::vector<std::string> texts;
  const char *p = reinterpret_cast<const char *>(data + 7);
  const char *end = reinterpret_cast<const char *>(data + size);
  while (texts.size() < 5) {
    const char *nul = static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(end - p)));
    texts.emplace_back(p, nul ? nul : end);
    if (nul == nullptr) break;
    p = nul + 1;
  }
  texts.resize(5);
  dev.location = texts[0];
  put_text(dev.desc.friendly_name, texts[1]);
  put_text(dev.desc.manufacturer, texts[2]);
  put_text(dev.desc.model_name, texts[3]);
  put_text(dev.desc.udn, texts[4]);

  char addr[INET6_ADDRSTRLEN] = "";
  if (dev.family == UPNP_ADDR_V4) inet_ntop(AF_INET, dev.addr, addr, sizeof addr);
  else if (dev.family == UPNP_ADDR_V6) inet_ntop(AF_INET6, dev.addr, addr, sizeof addr);
  const std::vector<std::string> want = {addr,
                                         std::to_string(dev.port),
                                         dev.location,
                                         dev.desc.friendly_name,
                                         dev.desc.manufacturer,
                                         dev.desc.model_name,
                                         dev.desc.udn,
                                         std::to_string(dev.expires)};
  size_t whole = want.size() - 1;  // the separators
  for (const std::string &f : want) whole += escaped_size(f);

  const std::string line = lanprobe_line(dev);
  if (line.size() > LANPROBE_LINE_MAX) __builtin_trap();
  if (line.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) __builtin_trap();
  lanprobe_options &o = lanprobe_opts();
  o.mqtt_server = nullptr;
  o.topic = nullptr;
  o.mqtt_port = LANPROBE_MQTT_PORT;
  check_publish(line, "localhost", "3881", "vtx/upnp");
  static char server[] = "192.168.50.1", topic[] = "home/lan/upnp";
  o.mqtt_server = server;
  o.topic = topic;
  o.mqtt_port = 1884;
  check_publish(line, server, "1884", topic);
  o.mqtt_server = nullptr;
  o.topic = nullptr;
  o.mqtt_port = LANPROBE_MQTT_PORT;
  std::vector<std::string> got;
  if (!read_line(line, &got)) __builtin_trap();
  if (whole <= LANPROBE_LINE_MAX) {
    // Whole: the line is exactly the device's fields.
    if (line.size() != whole || got != want) __builtin_trap();
    return 0;
  }
  // Cut: at the limit, or one short where an escape would have been split;
  // every field before the last one reached is whole, the last a beginning.
  if (line.size() < LANPROBE_LINE_MAX - 1 || got.size() > want.size()) __builtin_trap();
  for (size_t i = 0; i + 1 < got.size(); i++)
    if (got[i] != want[i]) __builtin_trap();
  const std::string &last = got.back();
  if (want[got.size() - 1].compare(0, last.size(), last) != 0) __builtin_trap();
  return 0;
}
