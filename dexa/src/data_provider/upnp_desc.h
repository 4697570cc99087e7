// What the UPnP control point reads from the network besides SSDP itself:
// the location URL of a discovery answer and the description document it
// names. Both come from any device on the LAN and are checked before use.
#ifndef DEXA_DATA_PROVIDER_UPNP_DESC_H
#define DEXA_DATA_PROVIDER_UPNP_DESC_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t UPNP_TEXT_SIZE = 256;  // location and description texts, NUL included

// Family tags of a device address.
constexpr uint16_t UPNP_ADDR_NONE = 0;
constexpr uint16_t UPNP_ADDR_V4 = 4;
constexpr uint16_t UPNP_ADDR_V6 = 6;

// A location URL taken apart by the parser the download itself uses
// (libcurl's URL interface), so that what is checked is what is fetched:
// "http://" host ":" port, then a path; the host an IPv4 address in any
// spelling the parser takes (read as dotted decimal), a bracketed IPv6
// literal, or (longer than 15 characters) a name.
struct upnp_location {
  uint16_t family;   // UPNP_ADDR_*; an IPv4-mapped IPv6 literal counts as IPv4
  uint8_t addr[16];  // IPv4 in the first 4 bytes
  uint16_t port;
  uint32_t scope;    // the interface an IPv6 zone names; 0 without one
  std::string host;  // as the parser reads it, without brackets
};

// 0, or -1 when the location is to be dropped: not "http://" (in any case),
// not taken by the parser, user information before the host (even an empty
// one), no port or port 0, no "/" after the port, a zone that names no
// interface, an unbracketed host of at most 15 characters that is no IPv4
// address.
int upnp_location_parse(const char *url, upnp_location *out);

// Whether a description at loc is the responder's to give: a location that
// names an address must name the responder's (and a zone, the interface it
// answered on); one that names a host is fetched from the responder's
// address whatever the name resolves to.
bool upnp_location_is_from(const upnp_location &loc, const struct sockaddr *responder);

// The fields of a description that the control point keeps.
struct upnp_desc {
  uint8_t spec_version;  // major in the low 4 bits, minor in the high 4 bits
  char friendly_name[UPNP_TEXT_SIZE];
  char manufacturer[UPNP_TEXT_SIZE];
  char model_name[UPNP_TEXT_SIZE];
  char udn[UPNP_TEXT_SIZE];
};

// Elements nested deeper than this make the document refused.
constexpr int UPNP_XML_DEPTH_MAX = 64;
// Description documents larger than this are refused.
constexpr size_t UPNP_DESC_MAX = 128 * 1024;
// Seconds a description download may take in all.
constexpr long UPNP_FETCH_TIMEOUT_S = 5;

// Reads a description document (not NUL-terminated) into desc, which is
// only written where the document names a value: the first "root" element
// is walked, without entering "deviceList" (embedded devices) and, below
// "specVersion", reading only "major" and "minor"; "friendlyName",
// "manufacturer", "modelName" and "UDN" take the text that opens the element
// (entities decoded, cut to 255 bytes), a later one overwriting an earlier.
// The scan is iterative. 0, or -1 for a document that is not well formed
// (unclosed or mismatched tags, nesting past UPNP_XML_DEPTH_MAX, broken
// markup); desc is then left untouched.
int upnp_desc_parse(const char *doc, size_t len, upnp_desc *desc);

// Downloads the description at url from the device that answered, and
// from nowhere else: the location must parse and be the responder's
// (upnp_location_is_from); the transfer is given the parsed URL itself and
// every connection it makes goes to the responder's address at the
// location's port; only plain HTTP, no redirect followed, no proxy; at most
// UPNP_DESC_MAX bytes within UPNP_FETCH_TIMEOUT_S seconds; only an HTTP 200
// answer counts. 0 with the body, or -1.
int upnp_desc_fetch(const char *url, const struct sockaddr *responder, std::string *body);

#endif
