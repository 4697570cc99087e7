// Generic netlink over a raw NETLINK_GENERIC socket. Every length read from
// a message is checked against the bytes received before it is used.
#include "vnlx.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

static_assert(sizeof(struct nlmsghdr) == 16, "netlink header layout");
static_assert(GENL_HDRLEN == 4, "generic netlink header layout");
static_assert(NLA_HDRLEN == 4, "attribute header layout");

// Holds the bound socket, the port id the kernel gave it, the last sequence number sent, and the
// family id found by vnlx_get_info.
struct vnlx {
  vt::UniqueFd fd;
  uint32_t port = 0;
  uint32_t seq = 0;
  uint16_t family = 0;
};

namespace {

// Caps the size of a built request; kRecvSize is the receive buffer size vnlx_get_info uses.
const size_t kMaxSend = 65536;
const size_t kRecvSize = 32768;

// Appends one attribute: a 4-byte header, the data, then zero padding to a 4-byte boundary.
// nla_len counts header and data but not padding, so 5 bytes of data give nla_len 9 and take 12
// bytes.
void put_attr(std::vector<uint8_t> &buf, uint16_t type, const void *data, uint16_t len) {
  struct nlattr nla;
  nla.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
  nla.nla_type = type;
  size_t at = buf.size();
  buf.resize(at + NLA_HDRLEN + NLA_ALIGN(len), 0);
  memcpy(&buf[at], &nla, sizeof nla);
  if (len) memcpy(&buf[at + NLA_HDRLEN], data, len);
}

// An absent or short attribute reads as 0. memcpy avoids unaligned access into the message.
uint32_t read_u32(const struct vnlx_attr &a) {
  uint32_t v = 0;
  if (a.present && a.len >= 4) memcpy(&v, a.data, 4);
  return v;
}

uint16_t read_u16(const struct vnlx_attr &a) {
  uint16_t v = 0;
  if (a.present && a.len >= 2) memcpy(&v, a.data, 2);
  return v;
}

// Copies up to the first NUL or the end of the attribute, truncated to size - 1, and always
// terminates the result. size must be at least 1.
void copy_name(char *dst, size_t size, const struct vnlx_attr &a) {
  dst[0] = '\0';
  if (!a.present || a.len == 0) return;
  size_t n = strnlen(static_cast<const char *>(a.data), a.len);
  if (n >= size) n = size - 1;
  memcpy(dst, a.data, n);
  dst[n] = '\0';
}

void fill_family(const struct vnlx_msg &m, struct vnlx_family *info) {
  // info is zeroed first, so any field the reply lacks reads as 0.
  memset(info, 0, sizeof *info);
  info->id = read_u16(m.attrs[CTRL_ATTR_FAMILY_ID]);
  info->version = read_u32(m.attrs[CTRL_ATTR_VERSION]);
  info->hdrsize = read_u32(m.attrs[CTRL_ATTR_HDRSIZE]);
  info->maxattr = read_u32(m.attrs[CTRL_ATTR_MAXATTR]);
  copy_name(info->name, sizeof info->name, m.attrs[CTRL_ATTR_FAMILY_NAME]);
  const struct vnlx_attr &groups = m.attrs[CTRL_ATTR_MCAST_GROUPS];
  if (!groups.present) return;
  // A nest of nests, one per group.
  const uint8_t *p = static_cast<const uint8_t *>(groups.data);
  size_t left = groups.len;
  // Stops at VNLX_MAX_GROUPS, at a malformed header or at the end of the nest. A group without an
  // id, or with bad inner attributes, is skipped.
  while (left >= NLA_HDRLEN && info->n_groups < VNLX_MAX_GROUPS) {
    struct nlattr nla;
    memcpy(&nla, p, sizeof nla);
    if (nla.nla_len < NLA_HDRLEN || nla.nla_len > left) break;
    struct vnlx_attr g[CTRL_ATTR_MCAST_GRP_MAX + 1];
    if (vnlx_parse_attrs(p + NLA_HDRLEN, nla.nla_len - NLA_HDRLEN, g, CTRL_ATTR_MCAST_GRP_MAX) == 0 &&
        g[CTRL_ATTR_MCAST_GRP_ID].present) {
      struct vnlx_group &out = info->groups[info->n_groups++];
      out.id = read_u32(g[CTRL_ATTR_MCAST_GRP_ID]);
      copy_name(out.name, sizeof out.name, g[CTRL_ATTR_MCAST_GRP_NAME]);
    }
    size_t step = NLA_ALIGN(nla.nla_len);
    // The last entry ends the walk, padded or not, instead of stepping past the data.
    if (step >= left) break;
    p += step;
    left -= step;
  }
}

}  // namespace

// Binding with nl_pid 0 lets the kernel pick the port id, which getsockname then reads back. On
// failure, delete closes the socket through UniqueFd.
extern "C" vnlx_t *vnlx_new(void) {
  if (vt::should_fail("vnlx_new")) return nullptr;
  auto *h = new (std::nothrow) vnlx;
  if (!h) return nullptr;
  h->fd.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
  struct sockaddr_nl sa;
  memset(&sa, 0, sizeof sa);
  sa.nl_family = AF_NETLINK;
  socklen_t sl = sizeof sa;
  if (!h->fd || bind(h->fd.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
      getsockname(h->fd.get(), reinterpret_cast<struct sockaddr *>(&sa), &sl) != 0) {
    delete h;
    return nullptr;
  }
  h->port = sa.nl_pid;
  h->seq = static_cast<uint32_t>(vt::now_ms());
  return h;
}

extern "C" void vnlx_free(vnlx_t *h) { delete h; }

extern "C" int vnlx_fd(const vnlx_t *h) { return h ? h->fd.get() : -1; }

extern "C" uint32_t vnlx_port(const vnlx_t *h) { return h ? h->port : 0; }

extern "C" uint16_t vnlx_family_id(const vnlx_t *h) { return h ? h->family : 0; }

// Joins a multicast group by its id, such as one reported in vnlx_family groups.
extern "C" int vnlx_join_group(vnlx_t *h, uint32_t group) {
  if (!h) return -1;
  return setsockopt(h->fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0
             ? 0
             : -1;
}

// Builds one generic netlink request to the kernel. Returns its sequence number, for matching
// replies, or -1 with errno set for invalid input or an oversized message.
extern "C" int64_t vnlx_send(vnlx_t *h, uint16_t family, uint8_t cmd, uint8_t version,
                             uint16_t flags, const struct vnlx_put *attrs, size_t n) {
  if (!h || (n > 0 && !attrs)) {
    errno = EINVAL;
    return -1;
  }
  // Every attribute is checked and the total size computed before any byte is built, so one bad
  // entry fails the whole call. For example, one 5-byte attribute gives 16 + 4 + 4 + 8 = 32 bytes.
  size_t total = NLMSG_HDRLEN + GENL_HDRLEN;
  for (size_t i = 0; i < n; i++) {
    // This limit keeps nla_len, which counts the data plus its header, within 16 bits.
    if (attrs[i].len > 0xFFFF - NLA_HDRLEN || (attrs[i].len && !attrs[i].data)) {
      errno = EINVAL;
      return -1;
    }
    total += NLA_HDRLEN + NLA_ALIGN(static_cast<size_t>(attrs[i].len));
    if (total > kMaxSend) {
      errno = EMSGSIZE;
      return -1;
    }
  }
  std::vector<uint8_t> buf;
  buf.reserve(total);
  buf.resize(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  for (size_t i = 0; i < n; i++) put_attr(buf, attrs[i].type, attrs[i].data, attrs[i].len);
  struct nlmsghdr nh;
  memset(&nh, 0, sizeof nh);
  nh.nlmsg_len = static_cast<uint32_t>(buf.size());
  nh.nlmsg_type = family;
  // NLM_F_REQUEST is always set; flags can add more, such as NLM_F_DUMP.
  nh.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  nh.nlmsg_seq = ++h->seq;
  nh.nlmsg_pid = h->port;
  struct genlmsghdr gh;
  memset(&gh, 0, sizeof gh);
  gh.cmd = cmd;
  gh.version = version;
  memcpy(&buf[0], &nh, sizeof nh);
  memcpy(&buf[NLMSG_HDRLEN], &gh, sizeof gh);
  struct sockaddr_nl to;
  memset(&to, 0, sizeof to);
  // A zeroed destination port addresses the kernel.
  to.nl_family = AF_NETLINK;
  ssize_t w;
  do {
    w = sendto(h->fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
               sizeof to);
  } while (w < 0 && errno == EINTR);
  // A short send counts as failure.
  if (w != static_cast<ssize_t>(buf.size())) return -1;
  return nh.nlmsg_seq;
}

// Waits up to timeout_ms, or without limit when it is negative, then reads one datagram. Returns
// its length, 0 on timeout, or -1.
extern "C" long vnlx_recv(vnlx_t *h, void *buf, size_t size, int timeout_ms) {
  if (!h || !buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  struct pollfd p = {h->fd.get(), POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  ssize_t n;
  do {
    // MSG_TRUNC makes recv report the datagram's real length, so a datagram larger than size is
    // caught below instead of being silently cut.
    n = recv(h->fd.get(), buf, size, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) > size) {
    errno = EMSGSIZE;
    return -1;
  }
  return static_cast<long>(n);
}

// Records each attribute whose type is at most max into out[type]; out must hold max + 1 entries.
// Higher types are skipped, and a repeated type keeps the last one. A header claiming more bytes
// than remain fails the call.
extern "C" int vnlx_parse_attrs(const void *buf, size_t len, struct vnlx_attr *out,
                                unsigned max) {
  if (!out) return -1;
  memset(out, 0, sizeof(*out) * (static_cast<size_t>(max) + 1));
  if (!buf) return len == 0 ? 0 : -1;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  size_t left = len;
  while (left >= NLA_HDRLEN) {
    struct nlattr nla;
    memcpy(&nla, p, sizeof nla);
    if (nla.nla_len < NLA_HDRLEN || nla.nla_len > left) return -1;
    // Masking drops the nested and byte-order flag bits from the type.
    unsigned type = nla.nla_type & NLA_TYPE_MASK;
    if (type <= max) {
      out[type].data = p + NLA_HDRLEN;
      out[type].len = static_cast<uint16_t>(nla.nla_len - NLA_HDRLEN);
      out[type].present = 1;
    }
    size_t step = NLA_ALIGN(static_cast<size_t>(nla.nla_len));
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return 0;
}

// Reads the one message at the start of buf. msg_len is its aligned length clamped to len, which
// is the step to the next message in a batch.
extern "C" int vnlx_parse_msg(const void *buf, size_t len, struct vnlx_msg *msg) {
  if (!buf || !msg) return -1;
  memset(msg, 0, sizeof *msg);
  if (len < NLMSG_HDRLEN) return -1;
  struct nlmsghdr nh;
  memcpy(&nh, buf, sizeof nh);
  if (nh.nlmsg_len < NLMSG_HDRLEN || nh.nlmsg_len > len) return -1;
  msg->type = nh.nlmsg_type;
  msg->flags = nh.nlmsg_flags;
  msg->seq = nh.nlmsg_seq;
  msg->pid = nh.nlmsg_pid;
  size_t aligned = NLMSG_ALIGN(static_cast<size_t>(nh.nlmsg_len));
  msg->msg_len = aligned < len ? aligned : len;
  const uint8_t *body = static_cast<const uint8_t *>(buf) + NLMSG_HDRLEN;
  size_t body_len = nh.nlmsg_len - NLMSG_HDRLEN;
  if (nh.nlmsg_type == NLMSG_ERROR) {
    int32_t err;
    if (body_len < sizeof err) return -1;
    memcpy(&err, body, sizeof err);
    // The error code is always stored as negative: 2 and -2 both become -2. A value of 0 is an
    // acknowledgement.
    msg->error = err > 0 ? -err : err;
    return 0;
  }
  // These control messages carry no generic header or attributes.
  if (nh.nlmsg_type == NLMSG_DONE || nh.nlmsg_type == NLMSG_NOOP || nh.nlmsg_type == NLMSG_OVERRUN)
    return 0;
  if (body_len < GENL_HDRLEN) return -1;
  struct genlmsghdr gh;
  memcpy(&gh, body, sizeof gh);
  msg->cmd = gh.cmd;
  msg->version = gh.version;
  msg->payload = body + GENL_HDRLEN;
  msg->payload_len = body_len - GENL_HDRLEN;
  return vnlx_parse_attrs(msg->payload, msg->payload_len, msg->attrs, VNLX_ATTR_MAX);
}

// Asks the controller for a family by name, then reads replies for up to 2 seconds. On success it
// caches the family id in the handle and fills info when info is given.
extern "C" int vnlx_get_info(vnlx_t *h, const char *name, struct vnlx_family *info) {
  if (!h || !name) {
    errno = EINVAL;
    return -1;
  }
  if (vt::should_fail("vnlx_get_info")) return -1;
  size_t nlen = strlen(name);
  if (nlen == 0 || nlen >= GENL_NAMSIZ) {
    errno = EINVAL;
    return -1;
  }
  // The name is sent with its terminating NUL.
  struct vnlx_put attr = {CTRL_ATTR_FAMILY_NAME, name, static_cast<uint16_t>(nlen + 1)};
  int64_t seq = vnlx_send(h, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 0, &attr, 1);
  if (seq < 0) return -1;
  std::vector<uint8_t> buf(kRecvSize);
  uint64_t deadline = vt::now_ms() + 2000;
  for (;;) {
    uint64_t now = vt::now_ms();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    // The wait passed to vnlx_recv is the time left before the shared deadline, so repeated empty
    // waits cannot run past 2 seconds.
    long n = vnlx_recv(h, buf.data(), buf.size(), static_cast<int>(deadline - now));
    if (n < 0) return -1;
    if (n == 0) continue;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      struct vnlx_msg m;
      // A message that does not parse ends the walk through this datagram.
      if (vnlx_parse_msg(buf.data() + off, static_cast<size_t>(n) - off, &m) != 0) break;
      off += m.msg_len;
      // Replies to other requests on this socket are skipped.
      if (m.seq != static_cast<uint32_t>(seq)) continue;
      if (m.type == NLMSG_ERROR) {
        errno = m.error ? -m.error : EPROTO;
        return -1;
      }
      if (m.type != GENL_ID_CTRL || !m.attrs[CTRL_ATTR_FAMILY_ID].present) continue;
      struct vnlx_family fam;
      fill_family(m, &fam);
      // A reply for a different family name is ignored.
      if (strcmp(fam.name, name) != 0) continue;
      h->family = fam.id;
      if (info) *info = fam;
      return 0;
    }
  }
}
