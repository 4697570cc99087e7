/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The bus inside the module: one registered generic-netlink family with its
 * multicast group, and the topic table of kernel subscribers.
 */
#ifndef VBUS_NODE_H
#define VBUS_NODE_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/hashtable.h>
#include <linux/spinlock.h>
#include <linux/seq_file.h>
#include <net/genetlink.h>
#include "vtools.h"
#include "vbus.h"

#define VBUS_NAME_MAX	15	/* family and group names */
#define VBUS_SUB_BITS	5	/* 32 buckets */

struct vbus_sub {
	char topic[VBUS_TOPIC_MAX + 1];
	vbus_sub_cb sub_cb;
	struct hlist_node hnode;	/* bucket by topic */
	struct list_head order;		/* subscription order, for listing */
};

struct vbus_node {
	char group_name[VBUS_NAME_MAX + 1];
	struct genl_multicast_group group;
	struct genl_family family;
	rwlock_t lock;			/* taken with bottom halves disabled */
	DECLARE_HASHTABLE(subs, VBUS_SUB_BITS);
	struct list_head order;
};

struct vbus_ctx {
	u64 reserved;
	atomic_t seq;			/* next sequence number for seq 0 */
	struct vbus_node *node;		/* NULL when registration failed */
};

extern struct vtx_log_desc _vtx_log_;

struct vbus_ctx *vbus_get_ctx(void);
int vbus_init(void);
void vbus_release(void);
struct vbus_node *vbus_register(u16 id, const char *name, void *unused,
				const char *group);
void vbus_unregister(struct vbus_node *node);
void vbus_publish(u32 portid, const struct vbus_msg *msg);
int vbus_show_topics(struct seq_file *m);

int proc_vbus_init(void);
void proc_vbus_release(void);

#endif /* VBUS_NODE_H */
