// The DNS message format.
#include "data_provider/dns_msg.h"

#include <cstring>
#include <string>

const char DNS_SD_SERVICES_NAME[] = "_services._dns-sd._udp.local";

namespace {

// Network byte order: the bytes 0x84 0x00 read as 0x8400.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

int dns_name_read(const uint8_t *msg, size_t len, size_t off, char *out, size_t *end) {
  if (out == nullptr) return -1;
  out[0] = '\0';
  if (msg == nullptr) return -1;
  size_t pos = off;
  size_t text = 0;
  int labels = 0;
  int jumps = 0;
  bool jumped = false;
  for (;;) {
    // Every failure path empties out again, so a caller never sees a partial name.
    if (pos >= len) return out[0] = '\0', -1;
    const uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return out[0] = '\0', -1;
      // The target is the low 14 bits of the two bytes: C0 0C gives offset 12, the first byte
      // after the header.
      const size_t target = static_cast<size_t>(((b & 0x3F) << 8) | msg[pos + 1]);
      // Only backwards: a pointer never reaches itself or what follows it,
      // so no chain of pointers can loop.
      if (target >= pos || ++jumps > DNS_NAME_JUMPS_MAX) return out[0] = '\0', -1;
      // Only the first pointer sets *end, since the name's bytes in place end there; labels read
      // after a jump lie elsewhere in the message.
      if (!jumped && end != nullptr) *end = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    // Label types 0x40 and 0x80 are refused.
    if ((b & 0xC0) != 0) return out[0] = '\0', -1;  // reserved label types
    if (b == 0) {
      if (!jumped && end != nullptr) *end = pos + 1;
      out[text] = '\0';
      return 0;
    }
    const size_t n = b;
    if (pos + 1 + n > len) return out[0] = '\0', -1;
    if (++labels > DNS_NAME_LABELS_MAX) return out[0] = '\0', -1;
    // A dot goes before every label but the first: "a" then "local" needs 1 then 6 characters,
    // giving "a.local" in 7.
    const size_t need = (text > 0 ? 1 : 0) + n;
    if (text + need > DNS_NAME_SIZE - 1) return out[0] = '\0', -1;
    // A NUL inside a label would cut the C string short, so the name is refused.
    if (memchr(msg + pos + 1, '\0', n) != nullptr) return out[0] = '\0', -1;
    if (text > 0) out[text++] = '.';
    memcpy(out + text, msg + pos + 1, n);
    text += n;
    pos += 1 + n;
  }
}

int dns_name_skip(const uint8_t *msg, size_t len, size_t off, size_t *end) {
  size_t pos = off;
  for (;;) {
    // Unlike dns_name_read, pointers are not followed and their targets not checked; a label
    // running past len is caught when the next length byte would be read at pos >= len.
    if (msg == nullptr || pos >= len) return -1;
    const uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return -1;
      if (end != nullptr) *end = pos + 2;
      return 0;
    }
    if ((b & 0xC0) != 0) return -1;
    if (b == 0) {
      if (end != nullptr) *end = pos + 1;
      return 0;
    }
    pos += 1 + static_cast<size_t>(b);
  }
}

int dns_msg_walk(const uint8_t *msg, size_t len, int mode, dns_rr_fn fn, void *arg) {
  if (msg == nullptr || len < DNS_HEADER_LEN) return -1;
  const uint16_t id = get16(msg);
  const uint16_t flags = get16(msg + 2);
  const int qd = get16(msg + 4);
  const int counts[3] = {get16(msg + 6), get16(msg + 8), get16(msg + 10)};
  // In DNS header flags, 0x8400 is a response with the authoritative-answer bit and nothing else
  // set.
  if (mode == DNS_WALK_DISCOVER && (id != 0 || flags != 0x8400)) return -1;

  size_t pos = DNS_HEADER_LEN;
  for (int i = 0; i < qd; i++) {
    size_t end = 0;
    if (dns_name_skip(msg, len, pos, &end) != 0 || end + 4 > len) return -1;
    const uint16_t type = get16(msg + end);
    // The top bit of a question's class is the mDNS unicast-response bit, masked before the class
    // is compared; records keep that bit in rr.cls.
    const uint16_t cls = get16(msg + end + 2) & 0x7FFF;
    if (mode == DNS_WALK_DISCOVER) {
      char name[DNS_NAME_SIZE];
      if (dns_name_read(msg, len, pos, name, nullptr) != 0 ||
          strcasecmp(name, DNS_SD_SERVICES_NAME) != 0 || type != DNS_TYPE_PTR ||
          cls != DNS_CLASS_IN)
        return -1;
    } else if (mode == DNS_WALK_LISTEN && cls != DNS_CLASS_IN && cls != DNS_CLASS_ANY) {
      // The question section cannot be trusted past this point. A reply to
      // our own service query skips its questions whatever their class.
      return -1;
    }
    // Type and class take the 4 bytes after the name.
    pos = end + 4;
  }

  int handed = 0;
  for (int s = 0; s < 3; s++) {
    for (int i = 0; i < counts[s]; i++) {
      size_t end = 0;
      // A record that does not fit ends the walk with the count so far, not -1, so the records
      // already handed on stand.
      if (dns_name_skip(msg, len, pos, &end) != 0 || end + 10 > len) return handed;
      dns_rr rr{};
      rr.section = s + 1;
      rr.id = id;
      rr.name_off = pos;
      rr.type = get16(msg + end);
      rr.cls = get16(msg + end + 2);
      // The TTL is unsigned; one with the top bit set is read as 0.
      const uint32_t ttl = get32(msg + end + 4);
      // A TTL of 0x80000000 reads as 0.
      rr.ttl = ttl > 0x7FFFFFFFu ? 0 : static_cast<int32_t>(ttl);
      rr.data_len = get16(msg + end + 8);
      rr.data_off = end + 10;
      if (rr.data_off + rr.data_len > len) return handed;
      pos = rr.data_off + rr.data_len;
      // pos has already moved past this record, so skipping an answer with another owner continues
      // the walk; authority and additional records are handed on without this check.
      if (mode == DNS_WALK_DISCOVER && rr.section == DNS_SECTION_ANSWER) {
        char name[DNS_NAME_SIZE];
        if (dns_name_read(msg, len, rr.name_off, name, nullptr) != 0 ||
            strcasecmp(name, DNS_SD_SERVICES_NAME) != 0)
          continue;
      }
      if (fn != nullptr) fn(msg, len, rr, arg);
      // Records count as handed even when fn is null.
      handed++;
    }
  }
  return handed;
}

cJSON *dns_txt_parse(const uint8_t *data, size_t data_len) {
  cJSON *obj = cJSON_CreateObject();
  if (obj == nullptr) return nullptr;
  if (data == nullptr) return obj;
  size_t pos = 0;
  for (int i = 0; i < DNS_TXT_STRINGS_MAX && pos < data_len; i++) {
    const size_t n = data[pos];
    // Each character-string is one length byte followed by its bytes; one that reaches past
    // data_len ends reading, keeping the members already added.
    if (pos + 1 + n > data_len) break;
    const char *s = reinterpret_cast<const char *>(data + pos + 1);
    pos += 1 + n;
    if (n == 0 || s[0] == '=' || memchr(s, '\0', n) != nullptr) continue;
    const char *eq = static_cast<const char *>(memchr(s, '=', n));
    const size_t klen = eq ? static_cast<size_t>(eq - s) : n;
    bool printable = true;
    for (size_t k = 0; k < klen; k++) {
      const unsigned char c = static_cast<unsigned char>(s[k]);
      if (c < 0x20 || c > 0x7E) printable = false;
    }
    if (!printable) continue;
    const std::string key(s, klen);
    // The value is the n - klen - 1 bytes after '=': "txtvers=1" has n 9 and klen 7, giving "1";
    // value bytes are not checked for printability.
    const std::string value = eq ? std::string(eq + 1, n - klen - 1) : std::string();
    cJSON *v = cJSON_CreateString(value.c_str());
    if (v == nullptr) continue;
    cJSON_AddItemToObject(obj, key.c_str(), v);
  }
  return obj;
}

size_t dns_query_build(uint8_t *buf, size_t size, const char *const *names, int count,
                       uint16_t cls) {
  // count must fit the 16-bit question count in the header.
  if (buf == nullptr || names == nullptr || count <= 0 || count > 0xFFFF) return 0;
  if (size < DNS_HEADER_LEN) return 0;
  memset(buf, 0, DNS_HEADER_LEN);
  put16(buf + 4, static_cast<uint16_t>(count));
  size_t pos = DNS_HEADER_LEN;
  for (int i = 0; i < count; i++) {
    const char *name = names[i];
    if (name == nullptr || *name == '\0') return 0;
    size_t nlen = strlen(name);
    // One trailing dot is dropped, so "local." and "local" build the same question; "." alone
    // leaves nlen 0 and is refused.
    if (name[nlen - 1] == '.') nlen--;
    if (nlen == 0 || nlen > DNS_NAME_SIZE - 1) return 0;
    size_t start = 0;
    while (start < nlen) {
      const char *dot = static_cast<const char *>(memchr(name + start, '.', nlen - start));
      const size_t stop = dot ? static_cast<size_t>(dot - name) : nlen;
      const size_t l = stop - start;
      // A label is 1 to 63 bytes; "a..b" yields an empty label and fails.
      if (l == 0 || l > 63 || pos + 1 + l > size) return 0;
      buf[pos++] = static_cast<uint8_t>(l);
      memcpy(buf + pos, name + start, l);
      pos += l;
      start = stop + 1;
    }
    // Room is needed for the root byte, type and class: "_http._tcp.local" takes 6+5+6+1+4 = 22
    // bytes, so one such question makes a 34-byte message.
    if (pos + 5 > size) return 0;
    buf[pos++] = 0;
    put16(buf + pos, DNS_TYPE_PTR);
    put16(buf + pos + 2, cls);
    pos += 4;
  }
  return pos;
}
