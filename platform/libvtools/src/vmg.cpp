// The event manager: connections in a list, one poll(2) per mg_mgr_poll.
#include "vmg.h"
#include "internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// How the manager reads a wrapped descriptor.
constexpr uint8_t kReadStream = 0, kReadDatagram = 1, kReadPlain = 2;
// How long a listener rests after accept failed for want of resources.
constexpr uint64_t kAcceptPauseMs = 100;

// Rounds n up to the next multiple of align and returns SIZE_MAX on overflow, which
// mg_iobuf_resize rejects. An align of 0 or 1 leaves n unchanged. For n 3000 and align 2048, r is
// 952 and the result is 4096.
size_t round_up(size_t n, size_t align) {
  if (align <= 1) return n;
  size_t r = n % align;
  if (r == 0) return n;
  if (n > SIZE_MAX - (align - r)) return SIZE_MAX;
  return n + (align - r);
}

// Copies the address and port from a socket address into mg_addr. The port stays in network byte
// order. Any family other than IPv4 or IPv6 leaves the whole struct zeroed.
void fill_addr(struct mg_addr *a, const struct sockaddr_storage &ss) {
  memset(a, 0, sizeof *a);
  if (ss.ss_family == AF_INET) {
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
    memcpy(a->ip, &sin->sin_addr, 4);
    a->port = sin->sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
    memcpy(a->ip, &sin6->sin6_addr, 16);
    a->port = sin6->sin6_port;
    a->is_ip6 = 1;
  }
}

// calloc zeroes the connection, so every flag starts cleared and both buffers start empty. The
// connection is linked at the head of the manager's list. Ids count up from 1 after mg_mgr_init
// zeroes nextid.
struct mg_connection *alloc_conn(struct mg_mgr *mgr, int fd, mg_event_handler_t fn,
                                 void *fn_data) {
  auto *c = static_cast<struct mg_connection *>(calloc(1, sizeof(struct mg_connection)));
  if (!c) return nullptr;
  c->mgr = mgr;
  c->fd = fd;
  c->id = ++mgr->nextid;
  c->fn = fn;
  c->fn_data = fn_data;
  c->recv.align = 2048;
  c->send.align = 2048;
  c->next = mgr->conns;
  mgr->conns = c;
  return c;
}

void call(struct mg_connection *c, int ev, void *ev_data) {
  if (c->fn) c->fn(c, ev, ev_data);
}

// The handler gets MG_EV_CLOSE while the connection is still listed and its buffers still hold
// their data. Only after that is it unlinked and freed, so the pointer is dead after this call.
void free_conn(struct mg_mgr *mgr, struct mg_connection *c) {
  call(c, MG_EV_CLOSE, nullptr);
  for (struct mg_connection **pp = &mgr->conns; *pp; pp = &(*pp)->next) {
    if (*pp == c) {
      *pp = c->next;
      break;
    }
  }
  // A wrapped descriptor stays open; it remains with whoever passed it to mg_wrapfd.
  if (!c->is_wrapped && c->fd >= 0) close(c->fd);
  mg_iobuf_free(&c->recv);
  mg_iobuf_free(&c->send);
  free(c);
}

// Wrapped connections keep their read mode in io_kind, as one of the kRead values set by
// mg_wrapfd.
uint8_t &read_mode(struct mg_connection *c) { return c->io_kind; }

// Accepts in a loop until accept4 fails, so one readable event takes in every pending connection.
// Each new connection inherits the listener's handler and data.
void do_accept(struct mg_mgr *mgr, struct mg_connection *lc) {
  for (;;) {
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    int fd = accept4(lc->fd, reinterpret_cast<struct sockaddr *>(&ss), &sl,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the pending connection stays and the
      // listener stays readable, so rest a while instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        lc->accept_pause_until = mg_millis() + kAcceptPauseMs;
      return;  // EAGAIN, or a connection that went away
    }
    struct mg_connection *c = alloc_conn(mgr, fd, lc->fn, lc->fn_data);
    if (!c) {
      close(fd);
      return;
    }
    c->is_accepted = 1;
    fill_addr(&c->rem, ss);
    // accept4 overwrote sl with the peer address length, so getsockname needs the full buffer size
    // again.
    sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &sl) == 0)
      fill_addr(&c->loc, ss);
    // The handler sees MG_EV_OPEN, then MG_EV_ACCEPT, with both addresses already filled in.
    call(c, MG_EV_OPEN, nullptr);
    call(c, MG_EV_ACCEPT, nullptr);
  }
}

// Reads once into the spare room of recv and reports the byte count with MG_EV_READ. A full
// buffer, an oversized datagram or a read error closes the connection through mg_error.
void do_read(struct mg_connection *c) {
  if (c->recv.len >= MG_MAX_RECV_SIZE) {
    mg_error(c, "receive buffer full");
    return;
  }
  uint8_t mode = c->is_wrapped ? read_mode(c) : kReadStream;
  size_t want = 2048;
  if (mode == kReadDatagram) {
    // With MSG_TRUNC the peek returns the next datagram's full length, so the buffer can grow to
    // take it whole. A zero-length datagram still asks for one byte.
    ssize_t peek = recv(c->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (peek < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        mg_error(c, "receive failed: %s", strerror(errno));
      return;
    }
    want = peek > 0 ? static_cast<size_t>(peek) : 1;
    if (c->recv.len + want > MG_MAX_RECV_SIZE) {
      mg_error(c, "datagram too large");
      return;
    }
  }
  if (c->recv.size - c->recv.len < want &&
      !mg_iobuf_resize(&c->recv, c->recv.len + want)) {
    mg_error(c, "out of memory");
    return;
  }
  size_t room = c->recv.size - c->recv.len;
  // Stream reads are capped so recv.len never passes MG_MAX_RECV_SIZE; datagrams were already
  // checked against that limit above.
  if (mode == kReadStream && room > MG_MAX_RECV_SIZE - c->recv.len)
    room = MG_MAX_RECV_SIZE - c->recv.len;
  ssize_t n = mode == kReadPlain ? read(c->fd, c->recv.buf + c->recv.len, room)
                                 : recv(c->fd, c->recv.buf + c->recv.len, room, MSG_DONTWAIT);
  if (n > 0) {
    c->recv.len += static_cast<size_t>(n);
    long count = static_cast<long>(n);
    call(c, MG_EV_READ, &count);
  } else if (n == 0 && mode != kReadDatagram) {
    // The peer ended its side. A half-open connection only stops reading:
    // the peer may still be waiting for what it asked.
    if (c->is_half_open)
      c->is_eof = 1;
    else
      c->is_closing = 1;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    mg_error(c, "receive failed: %s", strerror(errno));
  }
}

// Sends as much of the queue as the descriptor takes and removes only the bytes sent, so a partial
// write leaves the rest queued for the next poll. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE.
void do_write(struct mg_connection *c) {
  if (c->send.len == 0) return;
  uint8_t mode = c->is_wrapped ? read_mode(c) : kReadStream;
  ssize_t n = mode == kReadPlain ? write(c->fd, c->send.buf, c->send.len)
                                 : send(c->fd, c->send.buf, c->send.len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    mg_iobuf_del(&c->send, 0, static_cast<size_t>(n));
    long count = static_cast<long>(n);
    call(c, MG_EV_WRITE, &count);
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    mg_error(c, "send failed: %s", strerror(errno));
  }
}

bool parse_listen_url(const char *url, struct sockaddr_storage &ss, socklen_t &sl) {
  static const char kScheme[] = "tcp://";
  if (!url || strncmp(url, kScheme, sizeof kScheme - 1) != 0) return false;
  std::string rest(url + sizeof kScheme - 1);
  std::string host, port;
  bool v6 = false;
  if (!rest.empty() && rest[0] == '[') {
    size_t close_at = rest.find(']');
    if (close_at == std::string::npos || close_at + 1 >= rest.size() || rest[close_at + 1] != ':')
      return false;
    host = rest.substr(1, close_at - 1);
    port = rest.substr(close_at + 2);
    v6 = true;
  } else {
    size_t colon = rest.find(':');
    if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // Allowing at most five digits keeps strtol far from overflow before the 65535 check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long p = strtol(port.c_str(), nullptr, 10);
  if (p > 65535) return false;
  memset(&ss, 0, sizeof ss);
  if (v6) {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(p));
    if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) != 1) return false;
    sl = sizeof *sin6;
  } else {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(p));
    if (host.empty()) host = "0.0.0.0";
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return false;
    sl = sizeof *sin;
  }
  return true;
}

}  // namespace

extern "C" struct mg_str mg_str(const char *s) {
  struct mg_str r = {s, s ? strlen(s) : 0};
  return r;
}

extern "C" struct mg_str mg_str_n(const char *s, size_t n) {
  struct mg_str r = {s, n};
  return r;
}

extern "C" int mg_iobuf_init(struct mg_iobuf *io, size_t size, size_t align) {
  io->buf = nullptr;
  io->size = io->len = 0;
  io->align = align;
  return mg_iobuf_resize(io, size);
}

// Never shrinks below len, frees the buffer when the size is zero, and rounds any other size up to
// align. Newly gained bytes are zeroed. Returns 1 on success, or 0 when rounding overflows or
// realloc fails; in that case the old buffer is left intact.
extern "C" int mg_iobuf_resize(struct mg_iobuf *io, size_t size) {
  if (size < io->len) size = io->len;
  if (size == 0) {
    free(io->buf);
    io->buf = nullptr;
    io->size = 0;
    return 1;
  }
  size_t new_size = round_up(size, io->align);
  if (new_size == SIZE_MAX) return 0;
  if (new_size == io->size) return 1;
  void *p = realloc(io->buf, new_size);
  if (!p) return 0;
  io->buf = static_cast<unsigned char *>(p);
  if (new_size > io->size) memset(io->buf + io->size, 0, new_size - io->size);
  io->size = new_size;
  return 1;
}

extern "C" void mg_iobuf_free(struct mg_iobuf *io) {
  free(io->buf);
  io->buf = nullptr;
  io->size = io->len = 0;
}

// Inserts len bytes at ofs, clamped to len, and shifts the tail right. Returns the new length, or
// 0 on failure.
extern "C" size_t mg_iobuf_add(struct mg_iobuf *io, size_t ofs, const void *buf, size_t len) {
  if (ofs > io->len) ofs = io->len;
  // This check keeps io->len + len below SIZE_MAX, so the sums that follow cannot wrap.
  if (len > SIZE_MAX - io->len - 1) return 0;
  if (io->len + len > io->size) {
    // Grow geometrically so that many small additions stay linear.
    size_t want = io->len + len;
    size_t grown = io->size > SIZE_MAX / 2 ? SIZE_MAX : io->size * 2;
    // Doubling is used only when it covers the need. With size 2048 and len 2000, adding 100 grows
    // the buffer to 4096. Adding 5000 instead needs 7000, more than 4096, so exactly 7000 is asked
    // for and rounded up to 8192.
    if (grown > want && grown != SIZE_MAX && mg_iobuf_resize(io, grown)) {
    } else if (!mg_iobuf_resize(io, want)) {
      return 0;
    }
  }
  if (len == 0) return io->len;
  memmove(io->buf + ofs + len, io->buf + ofs, io->len - ofs);
  // A null buf inserts zeros instead of data.
  if (buf)
    memcpy(io->buf + ofs, buf, len);
  else
    memset(io->buf + ofs, 0, len);
  io->len += len;
  return io->len;
}

// Removes up to len bytes at ofs, clamped to the end, and zeroes the freed tail. The capacity is
// kept.
extern "C" size_t mg_iobuf_del(struct mg_iobuf *io, size_t ofs, size_t len) {
  if (ofs >= io->len) return io->len;
  if (len > io->len - ofs) len = io->len - ofs;
  memmove(io->buf + ofs, io->buf + ofs + len, io->len - ofs - len);
  io->len -= len;
  if (io->buf) memset(io->buf + io->len, 0, len);
  return io->len;
}

extern "C" void mg_mgr_init(struct mg_mgr *mgr) { memset(mgr, 0, sizeof *mgr); }

// Each non-listening connection that is not closing gets one last attempt to flush its queue. Then
// every connection is freed from the head, each with MG_EV_CLOSE.
extern "C" void mg_mgr_free(struct mg_mgr *mgr) {
  if (!mgr) return;
  for (struct mg_connection *c = mgr->conns; c; c = c->next)
    if (!c->is_listening && !c->is_closing && c->send.len > 0) do_write(c);
  while (mgr->conns) free_conn(mgr, mgr->conns);
}

extern "C" struct mg_connection *mg_listen(struct mg_mgr *mgr, const char *url,
                                           mg_event_handler_t fn, void *fn_data) {
  struct sockaddr_storage ss;
  socklen_t sl;
  if (!mgr || vt::should_fail("mg_listen") || !parse_listen_url(url, ss, sl)) return nullptr;
  // UniqueFd closes the socket on every early return until release hands it over to the
  // connection.
  vt::UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return nullptr;
  int one = 1;
  // SO_REUSEADDR lets the port be bound again while old connections on it linger.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&ss), sl) != 0 ||
      listen(fd.get(), 128) != 0)
    return nullptr;
  struct mg_connection *c = alloc_conn(mgr, fd.get(), fn, fn_data);
  if (!c) return nullptr;
  fd.release();
  c->is_listening = 1;
  sl = sizeof ss;
  // Reads the bound address back, so a port of 0 in the URL shows up here as the port the system
  // chose.
  if (getsockname(c->fd, reinterpret_cast<struct sockaddr *>(&ss), &sl) == 0) fill_addr(&c->loc, ss);
  call(c, MG_EV_OPEN, nullptr);
  return c;
}

// Takes the descriptor as it is. SO_TYPE selects recv and send for sockets, with datagram mode for
// any non-stream type. A descriptor that is not a socket falls back to read and write.
extern "C" struct mg_connection *mg_wrapfd(struct mg_mgr *mgr, int fd, mg_event_handler_t fn,
                                           void *fn_data) {
  if (!mgr || fd < 0) return nullptr;
  struct mg_connection *c = alloc_conn(mgr, fd, fn, fn_data);
  if (!c) return nullptr;
  c->is_wrapped = 1;
  int type = 0;
  socklen_t tl = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0)
    read_mode(c) = kReadPlain;
  else
    read_mode(c) = type == SOCK_STREAM ? kReadStream : kReadDatagram;
  call(c, MG_EV_OPEN, nullptr);
  return c;
}

// Runs one pass: builds a pollfd for each live connection, waits once, then accepts, reads and
// writes. It then sends MG_EV_POLL to all connections and frees those closing or drained. fds[i]
// always belongs to conns[i].
extern "C" void mg_mgr_poll(struct mg_mgr *mgr, int timeout_ms) {
  if (!mgr) return;
  std::vector<struct pollfd> fds;
  std::vector<struct mg_connection *> conns;
  const uint64_t start = mg_millis();
  for (struct mg_connection *c = mgr->conns; c; c = c->next) {
    c->is_readable = c->is_writable = 0;
    if (c->is_closing) continue;
    if (c->is_listening && c->accept_pause_until > start) continue;
    struct pollfd p = {c->fd, 0, 0};
    // Draining, full and EOF connections are not read, so poll does not wake for their incoming
    // data.
    const bool reads = !c->is_draining && !c->is_full && !c->is_eof;
    if (reads) p.events |= POLLIN;
    // Not read from, but a peer that stops sending must still be seen (a
    // half-open one only when it is gone: hang-up and error are always
    // reported).
    if (c->is_full && !c->is_half_open) p.events |= POLLRDHUP;
    if (c->send.len > 0) p.events |= POLLOUT;
    fds.push_back(p);
    conns.push_back(c);
  }
  bool closing_pending = false;
  for (struct mg_connection *c = mgr->conns; c; c = c->next)
    if (c->is_closing || (c->is_draining && c->send.len == 0)) closing_pending = true;
  // Pending closes make the wait zero, so those connections are freed in this pass without delay.
  // A negative timeout also means no wait, not an endless one.
  int wait_ms = closing_pending || timeout_ms < 0 ? 0 : timeout_ms;
  // A resting listener is looked at again when its rest ends.
  for (struct mg_connection *c = mgr->conns; c; c = c->next) {
    if (!c->is_listening || c->accept_pause_until <= start) continue;
    uint64_t left = c->accept_pause_until - start;
    // With a 1000 ms timeout and a listener resting 100 ms longer, poll waits only 100 ms.
    if (left < static_cast<uint64_t>(wait_ms)) wait_ms = static_cast<int>(left);
  }
  int n = poll(fds.data(), fds.size(), wait_ms);
  if (n > 0) {
    for (size_t i = 0; i < fds.size(); i++) {
      short re = fds[i].revents;
      // Hang-up and error count as readable, so the read finds the end or the error. An error also
      // counts as writable, so a send reports it.
      if (re & (POLLIN | POLLHUP | POLLERR)) conns[i]->is_readable = 1;
      if (re & (POLLOUT | POLLERR)) conns[i]->is_writable = 1;
      // Not read from, and the peer has stopped sending or is gone: as when
      // a read finds the end, the connection closes.
      if (conns[i]->is_full && !conns[i]->is_listening && !conns[i]->is_half_open &&
          (re & (POLLRDHUP | POLLHUP | POLLERR)))
        conns[i]->is_closing = 1;
      // A half-open connection not read from: gone only on a hang-up (both
      // sides ended) or an error (a reset).
      if (conns[i]->is_half_open && (conns[i]->is_full || conns[i]->is_eof) &&
          (re & (POLLHUP | POLLERR)))
        conns[i]->is_closing = 1;
    }
  }
  // Connections accepted during this pass join the list at its head and are
  // not among those examined below.
  for (struct mg_connection *c : conns) {
    // A connection marked closing by the checks above is neither read nor written.
    if (c->is_closing) continue;
    if (c->is_listening) {
      if (c->is_readable) do_accept(mgr, c);
      continue;
    }
    if (c->is_readable && !c->is_draining && !c->is_full && !c->is_eof) do_read(c);
    // Write at once what is queued: the socket takes it or says EAGAIN.
    if (!c->is_closing && c->send.len > 0) do_write(c);
  }
  // The time is read after I/O, so every handler in this pass gets the same post-wait timestamp.
  uint64_t now = mg_millis();
  for (struct mg_connection *c = mgr->conns; c; c = c->next) call(c, MG_EV_POLL, &now);
  for (struct mg_connection *c = mgr->conns, *next; c; c = next) {
    // next is saved first because free_conn unlinks and frees c.
    next = c->next;
    if (c->is_closing || (c->is_draining && c->send.len == 0)) free_conn(mgr, c);
  }
}

// Only appends to the send queue; the bytes go out on a later mg_mgr_poll or in mg_mgr_free.
// Returns false for a null connection or when the buffer cannot grow.
extern "C" bool mg_send(struct mg_connection *c, const void *buf, size_t len) {
  if (!c) return false;
  if (len == 0) return true;
  return mg_iobuf_add(&c->send, c->send.len, buf, len) != 0;
}

// Formats into a heap string that MallocPtr frees, then queues it. Returns the byte count, or 0 on
// failure; empty output also returns 0.
extern "C" size_t mg_printf(struct mg_connection *c, const char *fmt, ...) {
  if (!c || !fmt) return 0;
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  vt::MallocPtr<char> owned(text);
  return mg_send(c, text, static_cast<size_t>(n)) ? static_cast<size_t>(n) : 0;
}

// The message is cut to 255 characters. is_closing is set before MG_EV_ERROR, so the closing sweep
// at the end of mg_mgr_poll frees the connection.
extern "C" void mg_error(struct mg_connection *c, const char *fmt, ...) {
  if (!c) return;
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt ? fmt : "error", ap);
  va_end(ap);
  c->is_closing = 1;
  call(c, MG_EV_ERROR, msg);
}

extern "C" uint64_t mg_millis(void) { return vt::now_ms(); }

extern "C" void mg_free(void *ptr) { free(ptr); }
