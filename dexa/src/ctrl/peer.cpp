// The user of a control client on this machine, asked of the kernel's
// socket diagnostics (netlink sock_diag) for the one socket at the other end
// of an accepted connection: one request and one answer of a few hundred
// bytes, whatever the number of sockets on the machine.
#include "ctrl/ctrl.h"

#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

// A netlink socket of the calling thread, opened at its first use and kept:
// the control server's lookups need no descriptor of their own while the
// process is out of them.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int get() {
    if (fd_ < 0) fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }

 private:
  int fd_ = -1;
};

thread_local DiagSocket t_diag;
thread_local uint32_t t_seq = 0;

bool v4_mapped(const uint8_t *ip) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(ip, prefix, sizeof prefix) == 0;
}

// Whether ip, as the kernel gives it back for a socket of family, is the
// address a. An IPv6 socket connected to an IPv4 peer (through a v4-mapped
// address, ::ffff:127.0.0.1) is one end of an IPv4 connection: the kernel
// finds it by the IPv4 addresses and answers with the mapped ones.
bool same_addr(const struct mg_addr *a, uint8_t family, const __be32 *ip) {
  if (family == AF_INET) {
    const uint8_t *v4 = a->is_ip6 ? (v4_mapped(a->ip) ? a->ip + 12 : nullptr) : a->ip;
    return v4 != nullptr && memcmp(v4, ip, 4) == 0;
  }
  if (family != AF_INET6) return false;
  if (a->is_ip6) return memcmp(a->ip, ip, 16) == 0;
  const auto *mapped = reinterpret_cast<const uint8_t *>(ip);
  return v4_mapped(mapped) && memcmp(mapped + 12, a->ip, 4) == 0;
}

// The states of a client's socket whose user counts: open at both ends, or
// with its sending side ended (a client that sent its request and shut its
// side while it waits for the answer: FIN_WAIT1 until the end is
// acknowledged, FIN_WAIT2 after). A socket the client has closed is kept by
// the kernel alone, with no inode (FIN_WAIT1/2, TIME_WAIT): the inode tells
// the two apart.
bool state_counts(uint8_t state) {
  return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
}

struct Request {
  struct nlmsghdr nlh;
  struct inet_diag_req_v2 req;
};

// Asks for the TCP socket whose own end is own and whose other end is other
// (on the interface ifindex, for link-local addresses; 0: any), and, when
// cookie is not INET_DIAG_NOCOOKIE, only if it is the socket of that cookie;
// fills *msg with the kernel's answer. 1 found, 0 not found (or another
// socket than the cookie's), -1 the kernel could not be asked.
int ask(const struct mg_addr *own, const struct mg_addr *other, struct inet_diag_msg *msg,
        uint32_t ifindex = 0, uint64_t cookie = ~0ull) {
  const int fd = t_diag.get();
  if (fd < 0) return -1;
  // Whatever an earlier lookup left unread is dropped first.
  char drop[64];
  while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) >= 0) {
  }
  Request r;
  memset(&r, 0, sizeof r);
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its addresses
  r.nlh.nlmsg_seq = ++t_seq;
  r.req.sdiag_family = own->is_ip6 ? AF_INET6 : AF_INET;
  r.req.sdiag_protocol = IPPROTO_TCP;
  r.req.idiag_states = ~0u;
  r.req.id.idiag_sport = own->port;
  r.req.id.idiag_dport = other->port;
  memcpy(r.req.id.idiag_src, own->ip, own->is_ip6 ? 16 : 4);
  memcpy(r.req.id.idiag_dst, other->ip, other->is_ip6 ? 16 : 4);
  r.req.id.idiag_if = ifindex;
  r.req.id.idiag_cookie[0] = static_cast<uint32_t>(cookie);
  r.req.id.idiag_cookie[1] = static_cast<uint32_t>(cookie >> 32);
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &r, sizeof r, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof r))
    return -1;
  // The kernel answers while handling the request: the answer is there now.
  alignas(struct nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return -1;
    const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf);
    if (n < static_cast<ssize_t>(sizeof *h) || h->nlmsg_len > static_cast<size_t>(n) ||
        h->nlmsg_len < sizeof *h)
      return -1;
    if (h->nlmsg_seq != r.nlh.nlmsg_seq) continue;  // an older answer
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) return -1;
      const auto *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
      // ESTALE: the socket found there is not the one of the cookie.
      return e->error == -ENOENT || e->error == -ESTALE ? 0 : -1;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
      return -1;
    memcpy(msg, NLMSG_DATA(h), sizeof *msg);
    return 1;
  }
}

// Whether m is exactly the socket asked for by its own end own and its
// other end other (not, say, a listener on the same port).
bool is_the_one(const struct inet_diag_msg &m, const struct mg_addr *own,
                const struct mg_addr *other) {
  return m.id.idiag_sport == own->port && m.id.idiag_dport == other->port &&
         same_addr(own, m.idiag_family, m.id.idiag_src) &&
         same_addr(other, m.idiag_family, m.id.idiag_dst);
}

// The addresses of a connected socket as the server keeps them, with the
// interface of a link-local IPv6 pair (0 for any other).
bool addr_of(const struct sockaddr_storage &ss, struct mg_addr *a, uint32_t *ifindex) {
  memset(a, 0, sizeof *a);
  if (ss.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
    memcpy(a->ip, &sin->sin_addr, 4);
    a->port = sin->sin_port;
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
  memcpy(a->ip, &sin6->sin6_addr, 16);
  a->port = sin6->sin6_port;
  a->is_ip6 = 1;
  if (sin6->sin6_scope_id != 0) *ifindex = sin6->sin6_scope_id;
  return true;
}

// The interfaces a client on this machine bound to one (SO_BINDTODEVICE)
// may have reached local from: the loopback interface and those that hold
// the address local. At most max, each once; their number.
size_t bound_ifaces(const struct mg_addr *local, uint32_t *out, size_t max) {
  size_t n = 0;
  auto add = [&](uint32_t i) {
    if (i == 0 || n >= max) return;
    for (size_t k = 0; k < n; k++)
      if (out[k] == i) return;
    out[n++] = i;
  };
  add(if_nametoindex("lo"));
  const uint8_t *v4 = local->is_ip6 ? (v4_mapped(local->ip) ? local->ip + 12 : nullptr) : local->ip;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return n;
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    bool holds = false;
    if (i->ifa_addr->sa_family == AF_INET && v4 != nullptr) {
      const auto *sin = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
      holds = memcmp(&sin->sin_addr, v4, 4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && v4 == nullptr) {
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(i->ifa_addr);
      holds = memcmp(&sin6->sin6_addr, local->ip, 16) == 0;
    }
    if (holds) add(if_nametoindex(i->ifa_name));
  }
  freeifaddrs(list);
  return n;
}

// The user of the process holding the peer's end (peer-local) of a
// connection on this machine (see ctrl_peer_uid), -1 for none.
int peer_uid_on(const struct mg_addr *peer, const struct mg_addr *local, uint32_t ifindex) {
  if (peer == nullptr || local == nullptr || peer->is_ip6 != local->is_ip6) return -1;
  struct inet_diag_msg m;
  int found = ask(peer, local, &m, ifindex);
  if (found == 0 && ifindex == 0) {
    // A socket bound to an interface is found only when asked for on that
    // interface: where nothing answers for any, the interfaces the peer
    // can be bound to are asked in turn.
    uint32_t ifs[16];
    const size_t n = bound_ifaces(local, ifs, sizeof ifs / sizeof ifs[0]);
    for (size_t k = 0; k < n && found == 0; k++) found = ask(peer, local, &m, ifs[k]);
  }
  if (found != 1) return -1;
  // Only a connection open at both ends or with only the client's sending
  // side ended, whose socket a process still holds (a closed one is kept by
  // the kernel alone, with no inode and user 0), and exactly the one asked
  // for (not, say, a listener on the peer's port).
  if (!state_counts(m.idiag_state) || m.idiag_inode == 0) return -1;
  if (!is_the_one(m, peer, local)) return -1;
  if (m.idiag_uid > static_cast<uint32_t>(INT32_MAX)) return -1;
  return static_cast<int>(m.idiag_uid);
}

// Whether the kernel's table still holds our own socket (inode ino, cookie
// cookie) as the end local-peer of a connection that carries what its peer
// sent: open at both ends, or with the peer's side ended (CLOSE_WAIT). A
// connection reset before or after the accept is no longer in the table;
// another connection between the same four addresses has another socket.
bool own_end_holds(const struct mg_addr *local, const struct mg_addr *peer, uint32_t ifindex,
                   uint64_t cookie, ino_t ino) {
  struct inet_diag_msg m;
  if (ask(local, peer, &m, ifindex, cookie) != 1) return false;
  return (m.idiag_state == TCP_ESTABLISHED || m.idiag_state == TCP_CLOSE_WAIT) &&
         m.idiag_inode != 0 && static_cast<ino_t>(m.idiag_inode) == ino &&
         is_the_one(m, local, peer);
}

}  // namespace

int ctrl_socket_peer_uid(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  struct sockaddr_storage ls, ps;
  socklen_t ll = sizeof ls, pl = sizeof ps;
  memset(&ls, 0, sizeof ls);
  memset(&ps, 0, sizeof ps);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ls), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<struct sockaddr *>(&ps), &pl) != 0)
    return -1;  // a connection reset before it was accepted has no peer
  struct mg_addr local, peer;
  uint32_t ifindex = 0;
  if (!addr_of(ls, &local, &ifindex) || !addr_of(ps, &peer, &ifindex) ||
      local.is_ip6 != peer.is_ip6)
    return -1;
  uint64_t cookie = ~0ull;
  socklen_t cl = sizeof cookie;
#ifdef SO_COOKIE
  if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &cl) != 0 || cl != sizeof cookie)
    cookie = ~0ull;
#endif
  // The four addresses name this connection only while our own socket holds
  // them in the kernel's table: it is looked for before and after the peer,
  // and a socket once gone from the table never comes back to it, so the
  // peer's end found in between is the other end of this very connection,
  // not of one that took the same addresses after this one was reset.
  if (!own_end_holds(&local, &peer, ifindex, cookie, st.st_ino)) return -1;
  const int uid = peer_uid_on(&peer, &local, ifindex);
  if (uid < 0 || !own_end_holds(&local, &peer, ifindex, cookie, st.st_ino)) return -1;
  return uid;
}

int ctrl_peer_uid(const struct mg_addr *peer, const struct mg_addr *local) {
  return peer_uid_on(peer, local, 0);
}

bool ctrl_peer_lookup_works(const struct mg_addr *listening) {
  if (listening == nullptr) return false;
  // A listening socket is found by its own address with no other end.
  struct mg_addr none;
  memset(&none, 0, sizeof none);
  none.is_ip6 = listening->is_ip6;
  struct inet_diag_msg m;
  return ask(listening, &none, &m) == 1 && m.idiag_state == TCP_LISTEN &&
         m.id.idiag_sport == listening->port;
}
