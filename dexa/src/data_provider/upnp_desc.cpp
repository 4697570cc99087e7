// Location URLs and description documents of UPnP devices.
#include "data_provider/upnp_desc.h"

#include <sys/socket.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "data_provider/sender.h"

namespace {

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// --- The description scan ---------------------------------------------------

enum frame_mode {
  MODE_OUT,    // outside the walked "root" element
  MODE_WALK,   // visited
  MODE_SKIP,   // not visited (embedded devices, the rest of specVersion)
  MODE_SPEC,   // specVersion
  MODE_MAJOR,  // specVersion/major
  MODE_MINOR,  // specVersion/minor
  MODE_FIELD,  // one of the four texts; its children are visited
};

struct frame {
  std::string name;
  frame_mode mode;
  int field;          // index into the four texts, for MODE_FIELD
  bool first;         // no content seen yet
  bool capturing;     // the content opened with text, collected in text
  std::string text;
};

const char *const kFields[] = {"friendlyName", "manufacturer", "modelName", "UDN"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_end(char c) {
  return is_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'';
}

void put_utf8(std::string &out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the entity at doc[i] ('&'); appends it to out and moves i past
// it. false for an unknown or broken entity.
bool decode_entity(const char *doc, size_t len, size_t &i, std::string &out) {
  const void *semi = memchr(doc + i, ';', std::min<size_t>(len - i, 12));
  if (semi == nullptr) return false;
  const size_t end = static_cast<size_t>(static_cast<const char *>(semi) - doc);
  const std::string ent(doc + i + 1, end - i - 1);
  static const struct {
    const char *name;
    char c;
  } named[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  bool done = false;
  for (const auto &n : named) {
    if (ent == n.name) {
      out += n.c;
      done = true;
    }
  }
  if (!done) {
    if (ent.size() < 2 || ent[0] != '#') return false;
    const bool hex = ent[1] == 'x';
    const std::string digits = ent.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 7) return false;
    unsigned long cp = 0;
    for (char c : digits) {
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return false;
      cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
    }
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    put_utf8(out, cp);
  }
  i = end + 1;
  return true;
}

void cut_copy(char *dst, const std::string &src) {
  size_t n = src.size() < UPNP_TEXT_SIZE - 1 ? src.size() : UPNP_TEXT_SIZE - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

unsigned decimal_value(const std::string &s) {
  unsigned long v = 0;
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) i++;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) v = (v * 10 + (s[i] - '0')) & 0xFFFF;
  return static_cast<unsigned>(v & 0x0F);
}

struct scanner {
  const char *doc;
  size_t len;
  std::vector<frame> stack;
  bool root_seen = false;
  upnp_desc out{};

  // Ends the opening text of the innermost element, if it had one.
  void settle(frame &f) {
    if (!f.capturing) return;
    f.capturing = false;
    if (f.mode == MODE_FIELD) {
      char *dst[] = {out.friendly_name, out.manufacturer, out.model_name, out.udn};
      cut_copy(dst[f.field], f.text);
    } else if (f.mode == MODE_MAJOR) {
      out.spec_version = static_cast<uint8_t>((out.spec_version & 0xF0) | decimal_value(f.text));
    } else if (f.mode == MODE_MINOR) {
      out.spec_version =
          static_cast<uint8_t>((out.spec_version & 0x0F) | (decimal_value(f.text) << 4));
    }
    f.text.clear();
  }

  // Markup other than text inside the innermost element.
  void markup() {
    if (stack.empty()) return;
    frame &f = stack.back();
    settle(f);
    f.first = false;
  }

  frame_mode child_mode(const std::string &name, int *field) {
    *field = -1;
    const frame_mode p = stack.empty() ? MODE_OUT : stack.back().mode;
    switch (p) {
      case MODE_OUT:
        if (!root_seen && name == "root") {
          root_seen = true;
          return MODE_WALK;
        }
        return MODE_OUT;
      case MODE_SKIP:
      case MODE_MAJOR:
      case MODE_MINOR:
        return MODE_SKIP;
      case MODE_SPEC:
        if (name == "major") return MODE_MAJOR;
        if (name == "minor") return MODE_MINOR;
        return MODE_SKIP;
      case MODE_WALK:
      case MODE_FIELD:
        if (name == "specVersion") return MODE_SPEC;
        if (name == "deviceList") return MODE_SKIP;
        for (int i = 0; i < 4; i++) {
          if (name == kFields[i]) {
            *field = i;
            return MODE_FIELD;
          }
        }
        return MODE_WALK;
    }
    return MODE_SKIP;
  }

  // Finds text at i; -1 when absent.
  ssize_t find(size_t i, const char *what) const {
    const size_t n = strlen(what);
    if (i > len || len - i < n) return -1;
    for (size_t k = i; k + n <= len; k++)
      if (memcmp(doc + k, what, n) == 0) return static_cast<ssize_t>(k);
    return -1;
  }

  bool run() {
    if (memchr(doc, '\0', len) != nullptr) return false;
    size_t i = 0;
    while (i < len) {
      if (doc[i] != '<') {
        // Text up to the next markup; entities decoded.
        std::string text;
        while (i < len && doc[i] != '<') {
          if (doc[i] == '&') {
            if (!decode_entity(doc, len, i, text)) return false;
          } else {
            text += doc[i++];
          }
        }
        if (!stack.empty()) {
          frame &f = stack.back();
          if (f.first) {
            f.first = false;
            if (f.mode == MODE_FIELD || f.mode == MODE_MAJOR || f.mode == MODE_MINOR) {
              f.capturing = true;
              f.text = text.substr(0, UPNP_TEXT_SIZE * 4);
            }
          }
        }
        continue;
      }
      if (!step_markup(i)) return false;
    }
    return stack.empty() && root_ok();
  }

  bool root_ok() const { return true; }

  bool step_markup(size_t &i) {
    if (i + 1 >= len) return false;
    const char c = doc[i + 1];
    if (c == '?') {
      const ssize_t e = find(i + 2, "?>");
      if (e < 0) return false;
      markup();
      i = static_cast<size_t>(e) + 2;
      return true;
    }
    if (c == '!') {
      ssize_t e;
      if (len - i >= 4 && memcmp(doc + i, "<!--", 4) == 0) {
        e = find(i + 4, "-->");
        if (e < 0) return false;
        i = static_cast<size_t>(e) + 3;
      } else if (len - i >= 9 && memcmp(doc + i, "<![CDATA[", 9) == 0) {
        e = find(i + 9, "]]>");
        if (e < 0) return false;
        i = static_cast<size_t>(e) + 3;
      } else {
        // A declaration; an internal subset in brackets may hold '>'.
        int depth = 0;
        size_t k = i + 2;
        for (; k < len; k++) {
          if (doc[k] == '[') depth++;
          else if (doc[k] == ']') depth--;
          else if (doc[k] == '>' && depth <= 0) break;
        }
        if (k >= len) return false;
        i = k + 1;
      }
      markup();
      return true;
    }
    if (c == '/') {
      size_t k = i + 2;
      const size_t start = k;
      while (k < len && !is_name_end(doc[k])) k++;
      const std::string name(doc + start, k - start);
      while (k < len && is_space(doc[k])) k++;
      if (k >= len || doc[k] != '>' || stack.empty() || stack.back().name != name) return false;
      settle(stack.back());
      stack.pop_back();
      markup();
      i = k + 1;
      return true;
    }
    // A start tag.
    size_t k = i + 1;
    const size_t start = k;
    while (k < len && !is_name_end(doc[k])) k++;
    if (k == start) return false;
    const std::string name(doc + start, k - start);
    // Attributes: skipped, quoted values may hold '>' or '/'.
    char quote = 0;
    for (; k < len; k++) {
      if (quote) {
        if (doc[k] == quote) quote = 0;
      } else if (doc[k] == '"' || doc[k] == '\'') {
        quote = doc[k];
      } else if (doc[k] == '<') {
        return false;
      } else if (doc[k] == '>') {
        break;
      }
    }
    if (k >= len) return false;
    const bool empty = doc[k - 1] == '/' && k - 1 >= start + name.size();
    markup();
    if (stack.size() >= static_cast<size_t>(UPNP_XML_DEPTH_MAX)) return false;
    int field = -1;
    const frame_mode mode = child_mode(name, &field);
    if (!empty) stack.push_back(frame{name, mode, field, true, false, std::string()});
    i = k + 1;
    return true;
  }
};

// --- The download -------------------------------------------------------------

struct fetch_buf {
  std::string *body;
  bool too_big = false;
};

size_t on_data(char *ptr, size_t size, size_t n, void *arg) {
  auto *b = static_cast<fetch_buf *>(arg);
  const size_t bytes = size * n;
  if (b->body->size() + bytes > UPNP_DESC_MAX) {
    b->too_big = true;
    return 0;  // ends the transfer
  }
  b->body->append(ptr, bytes);
  return bytes;
}

// The responder's address as a family tag and bytes (an IPv4-mapped IPv6
// address counts as IPv4).
bool responder_addr(const sockaddr *sa, uint16_t *family, uint8_t addr[16]) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    memcpy(addr, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
    *family = UPNP_ADDR_V4;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto *a6 = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      memcpy(addr, a6->s6_addr + 12, 4);
      *family = UPNP_ADDR_V4;
    } else {
      memcpy(addr, a6->s6_addr, 16);
      *family = UPNP_ADDR_V6;
    }
    return true;
  }
  return false;
}

std::once_flag g_curl_once;

// Every socket the transfer opens is for an address a LAN device may have
// (sender.h): whatever a name resolved to or a connection was sent to, the
// router never asks itself, not even at an address it took a moment ago.
curl_socket_t open_checked(void *, curlsocktype purpose, struct curl_sockaddr *address) {
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  if (sender_refusal_now(&address->addr) != nullptr) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

using curlu_ptr = std::unique_ptr<CURLU, void (*)(CURLU *)>;

// One part of a parsed URL; false when the URL has none.
bool url_part(CURLU *u, CURLUPart part, std::string *out) {
  char *text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return false;
  out->assign(text);
  curl_free(text);
  return true;
}

// The interface an IPv6 zone names, read as the transfer reads it (a
// number, else an interface name); 0 when it names none.
uint32_t zone_index(const std::string &zone) {
  if (all_digits(zone)) {
    if (zone.size() > 10) return 0;
    const unsigned long long v = strtoull(zone.c_str(), nullptr, 10);
    return v < UINT_MAX ? static_cast<uint32_t>(v) : 0;
  }
  return if_nametoindex(zone.c_str());
}

// An unbracketed host as an IPv4 address, as the system's resolver reads a
// numeric name (any base, one to four parts); a single trailing dot is
// left out first, as a resolver drops it.
bool ipv4_host(std::string host, uint8_t addr[4]) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  for (char c : host)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
          c == 'x' || c == 'X' || c == '.'))
      return false;
  in_addr a{};
  if (inet_aton(host.c_str(), &a) == 0) return false;
  memcpy(addr, &a, 4);
  return true;
}

// upnp_location_parse, keeping the parsed URL in *keep when asked.
int parse_location(const char *url, upnp_location *out, curlu_ptr *keep) {
  if (url == nullptr || out == nullptr) return -1;
  *out = upnp_location{};
  static const char kScheme[] = "http://";
  const size_t n = sizeof kScheme - 1;
  if (strncasecmp(url, kScheme, n) != 0) return -1;
  // A path after the port: the host part ends at a "/".
  const char *end = url + n + strcspn(url + n, "/?#");
  if (*end != '/') return -1;
  curlu_ptr u(curl_url(), curl_url_cleanup);
  if (!u) return -1;
  // User information is refused, even an empty one: it is how a location
  // names one host to a reader and another to the transfer.
  if (curl_url_set(u.get(), CURLUPART_URL, url, CURLU_DISALLOW_USER) != CURLUE_OK) return -1;
  std::string scheme, port, host, zone;
  if (!url_part(u.get(), CURLUPART_SCHEME, &scheme) || scheme != "http") return -1;
  if (!url_part(u.get(), CURLUPART_PORT, &port) || !all_digits(port) || port.size() > 5)
    return -1;
  const unsigned long p = strtoul(port.c_str(), nullptr, 10);
  if (p < 1 || p > 65535) return -1;
  if (!url_part(u.get(), CURLUPART_HOST, &host) || host.empty()) return -1;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return -1;
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return -1;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      memcpy(out->addr, a6.s6_addr + 12, 4);
      out->family = UPNP_ADDR_V4;
    } else {
      memcpy(out->addr, a6.s6_addr, 16);
      out->family = UPNP_ADDR_V6;
    }
    if (url_part(u.get(), CURLUPART_ZONEID, &zone)) {
      out->scope = zone_index(zone);
      if (out->scope == 0) return -1;
    }
  } else if (ipv4_host(host, out->addr)) {
    out->family = UPNP_ADDR_V4;
  } else if (host.size() <= 15) {
    return -1;
  } else {
    out->family = UPNP_ADDR_NONE;
  }
  out->port = static_cast<uint16_t>(p);
  out->host = host;
  if (keep != nullptr) *keep = std::move(u);
  return 0;
}

}  // namespace

int upnp_location_parse(const char *url, upnp_location *out) {
  return parse_location(url, out, nullptr);
}

bool upnp_location_is_from(const upnp_location &loc, const struct sockaddr *responder) {
  uint16_t rfamily = 0;
  uint8_t raddr[16] = {};
  if (!responder_addr(responder, &rfamily, raddr)) return false;
  // A name is connected to the responder's address, whatever it resolves to.
  if (loc.family == UPNP_ADDR_NONE) return true;
  if (loc.family != rfamily || memcmp(loc.addr, raddr, rfamily == UPNP_ADDR_V4 ? 4 : 16) != 0)
    return false;
  // A zone must name the interface the answer came in on.
  return loc.scope == 0 ||
         (responder->sa_family == AF_INET6 &&
          reinterpret_cast<const sockaddr_in6 *>(responder)->sin6_scope_id == loc.scope);
}

int upnp_desc_parse(const char *doc, size_t len, upnp_desc *desc) {
  if (doc == nullptr || desc == nullptr) return -1;
  scanner s{doc, len, {}};
  s.out = *desc;
  if (!s.run()) return -1;
  *desc = s.out;
  return 0;
}

int upnp_desc_fetch(const char *url, const struct sockaddr *responder, std::string *body) {
  if (url == nullptr || body == nullptr) return -1;
  // The parsed URL is what the transfer is given: one parse for the check
  // and the download. Declared first, it outlives the transfer.
  curlu_ptr parsed(nullptr, curl_url_cleanup);
  upnp_location loc;
  if (parse_location(url, &loc, &parsed) != 0 || !upnp_location_is_from(loc, responder) ||
      sender_refusal(responder) != nullptr)
    return -1;
  uint16_t rfamily = 0;
  uint8_t raddr[16] = {};
  char rtext[INET6_ADDRSTRLEN];
  if (!responder_addr(responder, &rfamily, raddr) ||
      inet_ntop(rfamily == UPNP_ADDR_V4 ? AF_INET : AF_INET6, raddr, rtext, sizeof rtext) ==
          nullptr)
    return -1;

  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return -1;
  // Every connection, whatever host and port it is for, goes to the
  // responder at the location's port: an empty host and port in the entry
  // match all.
  const std::string entry = "::" +
                            (rfamily == UPNP_ADDR_V6 ? "[" + std::string(rtext) + "]"
                                                     : std::string(rtext)) +
                            ":" + std::to_string(loc.port);
  std::unique_ptr<curl_slist, void (*)(curl_slist *)> connect_to(
      curl_slist_append(nullptr, entry.c_str()), curl_slist_free_all);
  if (!connect_to) return -1;
  body->clear();
  fetch_buf buf{body};
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, UPNP_FETCH_TIMEOUT_S);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, UPNP_FETCH_TIMEOUT_S);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE, static_cast<long>(UPNP_DESC_MAX));
  if (responder->sa_family == AF_INET6) {
    // A link-local device is reached over the interface it answered on.
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(responder);
    if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) && a6->sin6_scope_id != 0)
      curl_easy_setopt(c, CURLOPT_ADDRESS_SCOPE, static_cast<long>(a6->sin6_scope_id));
  }
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &buf);
  if (curl_easy_perform(c) != CURLE_OK || buf.too_big) return -1;
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code == 200 ? 0 : -1;
}
