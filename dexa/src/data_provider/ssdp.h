// SSDP as the UPnP control point speaks it: one search socket per local
// interface address, bound to that address and sending its M-SEARCH out of
// that interface only, and listeners for the devices' notifications. What
// arrives is read at the edge: a datagram is hostile until every length in it
// has been checked.
#ifndef DEXA_DATA_PROVIDER_SSDP_H
#define DEXA_DATA_PROVIDER_SSDP_H

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "data_provider/upnp_event.h"
#include "itf_list.h"

constexpr int SSDP_PORT = 1900;
// Datagrams longer than this are not SSDP answers and are dropped whole.
constexpr size_t SSDP_DGRAM_MAX = 4096;
// Ports tried above the one asked for when that one is held by another socket.
constexpr int SSDP_PORT_TRIES = 64;

// An owned socket.
class ssdp_fd {
 public:
  ssdp_fd() = default;
  explicit ssdp_fd(int fd) : fd_(fd) {}
  ssdp_fd(const ssdp_fd &) = delete;
  ssdp_fd &operator=(const ssdp_fd &) = delete;
  ssdp_fd(ssdp_fd &&o) noexcept : fd_(o.release()) {}
  ssdp_fd &operator=(ssdp_fd &&o) noexcept;
  ~ssdp_fd();
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// One message as the control point uses it.
struct ssdp_msg {
  int kind = 0;          // UPNP_EV_RESULT, UPNP_EV_ALIVE or UPNP_EV_BYEBYE
  std::string location;  // LOCATION, empty when absent
  int max_age = 0;       // from CACHE-CONTROL; 0 when absent or unreadable
};

// Reads one datagram of len bytes (not NUL-terminated): a search answer
// ("HTTP/1.x 200") or a notification ("NOTIFY * HTTP/1.x" with NTS
// ssdp:alive or ssdp:byebye). 0, or -1 for anything else (searches of other
// control points, broken or oversized messages).
int ssdp_parse(const char *buf, size_t len, ssdp_msg *out);

// The M-SEARCH for "ssdp:all" with the given MX, for the IPv4 group or the
// IPv6 link-local group.
std::string ssdp_search_text(int family, int mx);

// The search socket of one interface address (IPv4 or IPv6): bound to that
// address on `port`, or on the next free port above it when another socket
// holds it (port 0: one the system picks), multicast leaving by that
// interface whatever the routing table says. The socket, with *bound the port
// it got; an empty ssdp_fd with *why the reason when it cannot be had.
ssdp_fd ssdp_open_search(const itf_info &entry, int port, int *bound, std::string *why);

// The group address of the family with the interface's scope.
socklen_t ssdp_group(int family, unsigned ifindex, struct sockaddr_storage *out);

// A listener for notifications on port 1900 of the family (shared with other
// listeners on this host), not yet joined to any group; empty with *why.
ssdp_fd ssdp_open_listener(int family, std::string *why);
// Joins the family's group on one interface; 0, or -1 with *why.
int ssdp_join(int fd, int family, unsigned ifindex, std::string *why);

#endif
