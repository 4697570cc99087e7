/* Generic netlink: a socket, family lookup by name, messages and attributes. */
#ifndef VTOOLS_VNLX_H
#define VTOOLS_VNLX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vnlx vnlx_t;

/* Largest attribute type kept by vnlx_parse_msg. */
#define VNLX_ATTR_MAX 63
/* Most multicast groups kept per family. */
#define VNLX_MAX_GROUPS 8

struct vnlx_group {
  uint32_t id;
  char name[32];
};

/* What the kernel's controller says of a family. */
struct vnlx_family {
  uint16_t id;        /* the family's message type */
  uint32_t version;
  uint32_t hdrsize;   /* family header size after the generic header */
  uint32_t maxattr;
  char name[32];
  unsigned n_groups;
  struct vnlx_group groups[VNLX_MAX_GROUPS];
};

/* One attribute of a parsed message (data points into the message). */
struct vnlx_attr {
  const void *data;
  uint16_t len;     /* payload length */
  uint8_t present;
};

/* A parsed generic-netlink message; pointers point into the parsed bytes. */
struct vnlx_msg {
  uint16_t type;       /* nlmsg_type: the family id */
  uint16_t flags;
  uint32_t seq;
  uint32_t pid;        /* sender's port (0: the kernel) */
  uint8_t cmd;
  uint8_t version;
  int error;           /* for an NLMSG_ERROR message: its (negative) errno; else 0 */
  const void *payload; /* bytes after the generic header */
  size_t payload_len;
  size_t msg_len;      /* bytes of this message (aligned), to step to the next */
  struct vnlx_attr attrs[VNLX_ATTR_MAX + 1]; /* by type; repeated types: the last */
};

/* Opens a NETLINK_GENERIC socket bound to a port chosen by the kernel
 * (close-on-exec). The handle, or NULL. */
vnlx_t *vnlx_new(void);

/* Closes the socket and frees the handle (NULL is ignored). */
void vnlx_free(vnlx_t *h);

/* The socket, for polling (e.g. mg_wrapfd). */
int vnlx_fd(const vnlx_t *h);

/* The port the socket is bound to. */
uint32_t vnlx_port(const vnlx_t *h);

/*
 * Asks the kernel's controller ("nlctrl") for the family called name and
 * fills *info (when info is not NULL). The handle remembers the last family
 * resolved. 0; -1 when the name is NULL or too long, the family does not
 * exist or the exchange fails (errno set).
 */
int vnlx_get_info(vnlx_t *h, const char *name, struct vnlx_family *info);

/* Id of the family last resolved with vnlx_get_info, 0 when none. */
uint16_t vnlx_family_id(const vnlx_t *h);

/* Joins the multicast group id (from struct vnlx_family). 0 or -1. */
int vnlx_join_group(vnlx_t *h, uint32_t group);

/* Attributes to put into a message. */
struct vnlx_put {
  uint16_t type;
  const void *data;
  uint16_t len;
};

/*
 * Sends one request to the kernel: family id, command, version, flags added
 * to NLM_F_REQUEST, and n attributes (each padded to 4 bytes). The sequence
 * number used, or -1 (errno set) when too large (over 64 KiB) or sending
 * fails.
 */
int64_t vnlx_send(vnlx_t *h, uint16_t family, uint8_t cmd, uint8_t version,
                  uint16_t flags, const struct vnlx_put *attrs, size_t n);

/*
 * Receives one datagram into buf (waits up to timeout_ms; negative: no
 * limit). The byte count (a datagram larger than size is an error), 0 on
 * timeout, or -1 (errno set).
 */
long vnlx_recv(vnlx_t *h, void *buf, size_t size, int timeout_ms);

/*
 * Parses the first netlink message in buf (len bytes) into *msg: header,
 * generic header and attributes, every length checked against the buffer.
 * For NLMSG_ERROR it fills error and type, flags, seq, pid. 0; -1 when the
 * bytes do not hold a whole, well-formed message. msg->msg_len says where
 * the next message begins.
 */
int vnlx_parse_msg(const void *buf, size_t len, struct vnlx_msg *msg);

/*
 * Splits attributes (NLA) of len bytes at buf into out[0..max]. Nested
 * attributes are parsed by calling it again on an attribute's data. 0; -1
 * for a malformed attribute.
 */
int vnlx_parse_attrs(const void *buf, size_t len, struct vnlx_attr *out, unsigned max);

#ifdef __cplusplus
}
#endif

#endif
