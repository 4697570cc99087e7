/* SPDX-License-Identifier: GPL-2.0 */
/*
 * vbus.h - the message bus (vbus.ko) for other kernel modules.
 *
 * A module subscribes to a topic with a callback; when a user-space client
 * publishes on that topic the callback gets the client's netlink port and
 * the message. It may answer that port (vbus_unicast) or broadcast to every
 * listener of the bus's multicast group (vbus_multicast).
 *
 * The callback runs inside the bus's read lock with bottom halves disabled,
 * on the publishing client's request: it must not sleep, and must not
 * subscribe or unsubscribe. The message and its texts are the caller's and
 * valid only during the call. Sends never block; allocations are atomic.
 * A subscriber unsubscribes before it is unloaded.
 */
#ifndef VBUS_H
#define VBUS_H

#include <linux/types.h>
#include <linux/compiler.h>

/* The generic-netlink family: the wire protocol. */
#define VBUS_FAMILY_NAME	"vbus"
#define VBUS_GROUP_NAME		"vbus_group"
#define VBUS_VERSION		1

enum {
	VBUS_CMD_UNSPEC,
	VBUS_CMD_PUBLISH,	/* user space to kernel */
	VBUS_CMD_DELIVER,	/* kernel to a port or to the group */
};

enum {
	VBUS_ATTR_UNSPEC,
	VBUS_ATTR_TOPIC,	/* text with its zero, at most 255 bytes */
	VBUS_ATTR_TYPE,		/* u32 */
	VBUS_ATTR_DATA,		/* at most VBUS_DATA_MAX bytes */
	__VBUS_ATTR_MAX,
};
#define VBUS_ATTR_MAX		(__VBUS_ATTR_MAX - 1)

#define VBUS_TOPIC_MAX		255	/* bytes, the zero included */
#define VBUS_DATA_MAX		2048
#define VBUS_MSG_MAX		2048	/* a whole delivered message */

struct vbus_msg {
	u32 cmd;
	u32 seq;		/* 0: the bus numbers it */
	const char *topic;
	u32 type;
	const void *data;
	size_t data_len;
};

typedef void (*vbus_sub_cb)(u32 portid, const struct vbus_msg *msg);

int vbus_subscribe(const char *topic, vbus_sub_cb sub_cb);
int vbus_unsubscribe(const char *topic);
int vbus_unicast(u32 portid, const struct vbus_msg *msg);
int vbus_multicast(const struct vbus_msg *msg);
__printf(2, 3) int vbus_multicastFormat(const char *topic, const char *fmt, ...);

#endif /* VBUS_H */
