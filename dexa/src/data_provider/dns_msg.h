// The DNS message format (RFC 1035 with name compression) as mDNS and
// DNS-SD use it: the 12-byte header, the question and record sections, names
// and TXT character-strings. Every length, count and pointer comes from the
// network and is checked before use; a name that fails a check is refused
// whole, never returned cut.
#ifndef DEXA_DATA_PROVIDER_DNS_MSG_H
#define DEXA_DATA_PROVIDER_DNS_MSG_H

#include <cstddef>
#include <cstdint>

#include <cjson/cJSON.h>

constexpr size_t DNS_HEADER_LEN = 12;
// A name as dotted text: at most 255 characters and its NUL.
constexpr size_t DNS_NAME_SIZE = 256;
constexpr int DNS_NAME_LABELS_MAX = 65;
// Compression pointers followed in a row at most.
constexpr int DNS_NAME_JUMPS_MAX = 16;
// TXT character-strings read from one record at most.
constexpr int DNS_TXT_STRINGS_MAX = 128;

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_PTR = 12;
constexpr uint16_t DNS_TYPE_TXT = 16;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_TYPE_SRV = 33;
constexpr uint16_t DNS_CLASS_IN = 1;
constexpr uint16_t DNS_CLASS_ANY = 255;

// Sections as the record walk numbers them.
constexpr int DNS_SECTION_QUESTION = 0;
constexpr int DNS_SECTION_ANSWER = 1;
constexpr int DNS_SECTION_AUTHORITY = 2;
constexpr int DNS_SECTION_ADDITIONAL = 3;

// The DNS-SD service enumeration name.
extern const char DNS_SD_SERVICES_NAME[];  // "_services._dns-sd._udp.local"

// Reads the name at off: the labels joined with dots, no trailing dot (the
// root name is ""), into out (DNS_NAME_SIZE bytes). *end (may be null) gets
// the offset just past the name where it stands (past its first pointer when
// it has one). -1, with out empty, when a label or pointer lies outside the
// message, a pointer does not point before itself, more than
// DNS_NAME_JUMPS_MAX pointers follow in a row, a label type is reserved, a
// label holds a NUL byte, or the text would exceed 255 characters or 65
// labels.
int dns_name_read(const uint8_t *msg, size_t len, size_t off, char *out, size_t *end);

// Skips the name at off without reading it: 0 with *end past it, or -1
// when it runs outside the message or has a reserved label type.
int dns_name_skip(const uint8_t *msg, size_t len, size_t off, size_t *end);

// One resource record in place: its owner name starts at name_off, its data
// (data_len bytes, inside the message) at data_off.
struct dns_rr {
  int section;
  uint16_t id;
  uint16_t type;
  uint16_t cls;
  int32_t ttl;  // seconds, 0 to 2^31 - 1 (a field with the top bit set reads as 0)
  size_t name_off;
  size_t data_off;
  uint16_t data_len;
};
using dns_rr_fn = void (*)(const uint8_t *msg, size_t len, const dns_rr &rr, void *arg);

// How a message is read.
enum dns_walk_mode {
  // Anything heard on the mDNS groups: questions skipped (one of a class
  // other than IN or ANY ends the message), every answer,
  // authority and additional record handed on, whatever id and flags.
  DNS_WALK_LISTEN = 0,
  // The reply to the service enumeration query: id 0, flags exactly 0x8400,
  // every question the enumeration PTR question; of the answers only those
  // owned by the enumeration name.
  DNS_WALK_DISCOVER = 1,
  // The reply to a service query: any id, questions skipped.
  DNS_WALK_QUERY = 2,
};

// Walks one message and hands every record the mode takes to fn. A record
// whose fixed part or data does not lie inside the message, or a name that
// cannot be skipped, ends the walk. Returns the number of records handed
// on, or -1 when the message was refused before any record (short header,
// a question that does not fit or, in discover mode, does not match).
int dns_msg_walk(const uint8_t *msg, size_t len, int mode, dns_rr_fn fn, void *arg);

// The character-strings of a TXT record's data as a new JSON object (null
// when it cannot be made): at most DNS_TXT_STRINGS_MAX strings, reading stops
// at one whose length byte reaches past the data. A string is skipped when
// it is empty, begins with '=', has a byte outside 0x20..0x7E before its
// first '=', or holds a NUL byte; its key is the text before the first '='
// and its value the text after it ("" without '='). Repeated keys give
// repeated members.
cJSON *dns_txt_parse(const uint8_t *data, size_t data_len);

// Builds a query message (id 0, flags 0) with one PTR question per name,
// class cls, into buf. The message length, or 0 when a name is empty, has an
// empty or over-long label, or the message would not fit.
size_t dns_query_build(uint8_t *buf, size_t size, const char *const *names, int count,
                       uint16_t cls);

#endif
