// The UPnP provider: one "ssdp:all" search out of each local interface
// address (IPv4 and IPv6, each from its own interface); every root device
// that answers, or advertises itself while the search is up, is described
// from its description document and kept by location URL, refreshed by later
// answers, removed by its byebye and dropped when its max-age has passed.
// A location is described only from a device it names (upnp_location_is_from:
// others naming it are refused before anything is reserved, and that is no
// failed download); once stored, it is refreshed, shortened or said goodbye
// to only by the device that holds it (by the MAC of its frames, origin_of).
// The table is bounded in all and per answering host. Holds and waits run
// on the clock nobody sets (utils/clock.h); last_updated is the wall clock's.
//
// lanprobe builds the same control point in its tool form
// (upnpdp_set_tool_form): no last_updated bookkeeping, byebye ignored,
// no routines, one scan called directly.
#ifndef DEXA_DATA_PROVIDER_UPNP_DP_H
#define DEXA_DATA_PROVIDER_UPNP_DP_H

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <cjson/cJSON.h>

#include "data_provider/upnp_desc.h"
#include "data_provider/upnp_event.h"
#include "itf_list.h"

struct upnp_device {
  std::string location;  // the key, at most 255 characters
  uint16_t family;       // UPNP_ADDR_*
  uint8_t addr[16];
  uint16_t port;
  int32_t expires;       // max-age, seconds
  int32_t last_updated;  // epoch seconds (not kept in the tool form)
  int64_t heard;         // when last heard, on the clock nobody sets (utils/clock.h)
  upnp_desc desc;
  std::string host;      // the address that answered, as text
  std::string origin;    // the device that answered (origin_of)
  bool known;            // placed as a LAN client the router knows (lan_known)
  uint64_t lease_age;    // of the answering device's lease (lan_known_age; 0: none)
};

// Devices kept at most, in all and from one answering device, told by the
// MAC of its frames however many addresses it answers from (downloads under
// way count; a datagram whose frame was not found counts to the address it
// came from, "unknown from ADDRESS": such senders hold one device's share in
// all, shared by address, an address holding more giving way to one
// holding less, so that a burst from one host whose frames were missed
// keeps no other unmatched device out); past its share, a device's new locations are refused
// undescribed. A full table makes room for a device the router knows as a
// LAN client (lan_known) by taking the soonest-expiring device of the
// unknown origin holding most, whatever it holds; for any other it gives up
// the soonest-expiring device of the origin holding most (unknown origins
// first), as long as it holds more than UPNP_ORIGIN_FLOOR; otherwise the new
// location is refused. Each kind of pressure is said in one log line per
// episode, which ends with a pass that met none.
constexpr size_t UPNP_DEVICES_MAX = 256;
constexpr int UPNP_DEVICES_PER_HOST = 16;
constexpr int UPNP_ORIGIN_FLOOR = 4;
// Places of the table that only devices the router knows may take: the
// others count the table full this many places earlier, so that their
// downloads under way cannot fill it either. The known devices hold these
// places, and take those of the others, only while they hold less than
// half the table (downloads under way counted), from the first entry on;
// past that a known device is placed as any other, with one right more:
// when nothing else can give way, a device whose lease the router gave
// before another's takes the place (stored, or held by a download under
// way, which is then dropped) of the device of the newest lease in the
// table, newer than its own (lan_known_age). So devices that took leases
// after a device, however many and however often they renew, never keep it
// out; among themselves, and against devices without a lease, the places
// are held as above.
constexpr size_t UPNP_KNOWN_RESERVE = 16;
// Seconds a device holds its place without being heard again: its max-age,
// at most this. The expiry and the bounds use the capped time; the max-age
// is reported as announced.
constexpr int32_t UPNP_HOLD_MAX_S = 1800;

// The downloads of one pass: FETCH_WORKERS at once, at most one per sending
// device, the devices taking turns; devices the router knows go first and
// one worker is kept for them; downloads and their waits are the sending
// device's own, by device and location, so that a device never waits for
// another's download, or another's failure, of the location it names. A
// location whose description could not be had from a device is tried
// again when the device answers the next pass (in the tool's one pass: when
// it answers again, up to UPNP_TOOL_TRIES downloads of the location in
// all), so that a device whose web server was not up yet (at its first
// alive, at each reboot) is described as soon as it answers with it up.
// Such a location comes after the new locations for UPNP_RETRY_BASE_S,
// twice as long after each further failure in a row up to
// UPNP_RETRY_MAX_S, and so do the new locations of the device that sent
// it (unless the location is one it described before and failed once);
// the failed locations of a device the router knows come after the new
// ones of any device. Downloads not started when the pass ends are left for
// the next pass (said once per episode).
constexpr int UPNP_FETCH_WORKERS = 4;
constexpr int32_t UPNP_RETRY_BASE_S = 60;
constexpr int32_t UPNP_RETRY_MAX_S = 3600;
constexpr int UPNP_TOOL_TRIES = 3;
// Failed locations, and devices whose download failed, remembered at most
// each (the oldest go first).
constexpr size_t UPNP_RETRY_ENTRIES_MAX = 1024;

int upnpdp_init();
void upnpdp_deinit();
void _upnpdp_scan_routine_fn(void *arg);
void _upnpdp_clean_routine_fn(void *arg);
// One discovery event: the location, the max-age and the address that sent
// it; a new location is described before this returns.
void upnpdp_on_discovery(int kind, const char *location, int expires,
                         const struct sockaddr *responder);

// One search per entry (kind checked unless all_kinds), all at once, each
// from its entry's address and interface on the given local port (or the
// next free one, logged; 0: any), listening mx seconds and one more; the
// device table is shared by all, so a device reached over two interfaces is
// kept once. An entry that cannot search is logged with its reason. Returns
// the number of entries whose search went out.
int upnpdp_scan(const itf_info *entries, int count, int port, int mx, bool all_kinds);

// Expiry at now (seconds on the clock nobody sets, clock_mono_s): every
// device heard last more than its max-age (at most UPNP_HOLD_MAX_S) before.
void upnpdp_clean_at(int64_t now);

// [{"location", "ip" or "ip6", "port", "last_updated", "upnp_ver",
// "friendly_name", "manufacturer", "model_name", "udn"}...] (new array, or
// null).
cJSON *upnpdp_devices_json();
// {"device_count", "devices"} indented, and "\n", to file (null: stdout).
void upnpdp_dump(FILE *file);

// Calls fn for every device in table order, under the table mutex.
void upnpdp_for_each(void (*fn)(const upnp_device &dev, void *arg), void *arg);
int upnpdp_count();
// Frees every device.
void upnpdp_clear();

// The tool form of lanprobe.
void upnpdp_set_tool_form(bool on);
// The download used for descriptions (tests put their own in; null: the
// real one).
using upnp_fetch_fn = int (*)(const char *url, const struct sockaddr *responder,
                              std::string *body);
void upnpdp_set_fetch(upnp_fetch_fn fn);
// The send of a search, as sendto without flags (tests put a failing one
// in; null: sendto).
using upnp_send_fn = ssize_t (*)(int fd, const void *msg, size_t len, const struct sockaddr *to,
                                 socklen_t tolen);
void upnpdp_set_send(upnp_send_fn fn);
// How long after a pass's listening window its downloads may still start
// (tests shorten it; 0 or less: one fetch timeout).
void upnpdp_set_fetch_grace_ms(int ms);
// Locations waiting after a failed download (tests).
int upnpdp_retry_count();
// Ends a pass under way at once, as the provider's stop does (tests).
void upnpdp_set_stopping(bool on);
// Passes since the start that listened for answers to their searches
// (tests: a pass that searched nothing listens for nothing).
int upnpdp_listen_count();

#endif
