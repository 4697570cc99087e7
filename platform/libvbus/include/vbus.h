/*
 * libvbus: the message bus (the kernel module vbus.ko) from user space.
 *
 * A client publishes a message (topic, type, data) on the generic-netlink
 * family "vbus"; the kernel subscriber of the topic may answer the client's
 * port. Two ways to use it:
 *
 * - a bus handle (vbus_new): vbus_send publishes and remembers the request;
 *   vbus_poll and vbus_free hand every answer to one of our requests to the
 *   receive function (with VBUS_F_GROUP also the group's broadcasts);
 *   vbus_free waits for the answers still due, at most the handle's wait;
 * - a netlink handle of libvtools with the family resolved: vbus_send_ctrl
 *   publishes, vbus_mg_wrap puts the socket into an event manager, and the
 *   caller picks its answer with vnlx_parse_msg, vbus_extract_msg and
 *   vbus_is_reply.
 *
 * An answer is a message of the family from the kernel (port 0) with
 * command VBUS_CMD_DELIVER and the request's sequence number; anything else
 * that reaches the socket is not taken for it.
 */
#ifndef LIBVBUS_VBUS_H
#define LIBVBUS_VBUS_H

#include <stddef.h>
#include <stdint.h>

#include "vmg.h"
#include "vnlx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The wire protocol of the family. */
#define VBUS_FAMILY_NAME "vbus"
#define VBUS_GROUP_NAME "vbus_group"
#define VBUS_VERSION 1
#define VBUS_CMD_PUBLISH 1 /* to the kernel */
#define VBUS_CMD_DELIVER 2 /* from the kernel */
#define VBUS_ATTR_TOPIC 1  /* text with its zero, at most 255 bytes */
#define VBUS_ATTR_TYPE 2   /* u32 */
#define VBUS_ATTR_DATA 3   /* at most VBUS_DATA_MAX bytes */
#define VBUS_TOPIC_MAX 255 /* bytes, the zero included */
#define VBUS_DATA_MAX 2048

/* A message; texts and data point into the received bytes. */
struct vbus_msg {
  uint32_t cmd;
  uint32_t seq;
  uint32_t port; /* sender's port (0: the kernel) */
  const char *topic;
  uint32_t type;
  const void *data; /* NULL when the message has none */
  size_t data_len;
};

typedef struct vbus vbus_t;
typedef void (*vbus_recv_fn)(const struct vbus_msg *msg);

/* Flags of vbus_new. */
#define VBUS_F_GROUP 1u /* also take the broadcasts of "vbus_group" */

/*
 * Opens a bus handle: a netlink socket with the family resolved (and the
 * group joined with VBUS_F_GROUP). fn gets the messages taken; wait_ms is
 * how long vbus_free waits for answers still due (negative counts as 0).
 * The handle, or NULL (errno set) when the bus is not there.
 */
vbus_t *vbus_new(vbus_recv_fn fn, int wait_ms, unsigned flags);

/*
 * Publishes data (len bytes) on topic with the message type type. The
 * sequence number of the request, or -1 (errno EINVAL for a missing or empty
 * topic, a topic of more than 254 characters, data over VBUS_DATA_MAX or
 * missing data; else the send's error).
 */
int64_t vbus_send(vbus_t *bus, uint32_t type, const char *topic, const void *data, size_t len);

/*
 * Takes what arrives within timeout_ms (0: only what is there) and hands
 * each message taken to the receive function. Returns once every request
 * has its answer (or its refusal), or at the limit. The number of messages
 * handed on, or -1.
 */
int vbus_poll(vbus_t *bus, int timeout_ms);

/* Number of requests still waiting for their answer. */
size_t vbus_pending(const vbus_t *bus);

/* Waits up to the handle's wait for the answers still due (vbus_poll),
 * then closes the socket and frees the handle. NULL is ignored. */
void vbus_free(vbus_t *bus);

/*
 * Publishes on the family last resolved on the netlink handle nl (with
 * vnlx_get_info), asking for an acknowledgement. The sequence number, or -1
 * (errno EINVAL as for vbus_send, ENOENT when no family is resolved).
 */
int64_t vbus_send_ctrl(vnlx_t *nl, const char *topic, uint32_t type, const void *data, size_t len);

/*
 * Reads a parsed message of the family into *out: the topic must hold its
 * zero within 1..255 bytes and not be empty, the type must be 4 bytes, the
 * data at most VBUS_DATA_MAX bytes, the command 1 or 2. 0; -1 for anything
 * else (an acknowledgement or error message included).
 */
int vbus_extract_msg(const struct vnlx_msg *m, struct vbus_msg *out);

/* 1 when m is the kernel's answer (family, port 0, VBUS_CMD_DELIVER) to
 * the request with sequence number seq; else 0. */
int vbus_is_reply(const struct vnlx_msg *m, uint16_t family, uint32_t seq);

/* Puts nl's socket into the event manager: fn gets MG_EV_READ with one
 * datagram appended to c->recv per read. The connection, or NULL. The
 * socket stays nl's. */
struct mg_connection *vbus_mg_wrap(struct mg_mgr *mgr, vnlx_t *nl, mg_event_handler_t fn,
                                   void *fn_data);

#ifdef __cplusplus
}
#endif

#endif
