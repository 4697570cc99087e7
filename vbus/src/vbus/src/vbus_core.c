// SPDX-License-Identifier: GPL-2.0
/*
 * The bus: the generic-netlink family "vbus", the topic table of kernel
 * subscribers, publishing to them, and delivering messages to a port or to
 * the group "vbus_group".
 *
 * Every attribute of a request is checked here, in the handler, so that a
 * refusal says why in the log: the topic must hold its terminating zero
 * within at most 255 bytes, the type at least 4 bytes, the data at most
 * 2048 bytes.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/jhash.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include "kcompat.h"
#include "vbus_node.h"

// The one bus context; the exported calls read its node pointer with READ_ONCE, and only vbus_init
// and vbus_release write it, with WRITE_ONCE.
static struct vbus_ctx vbus_ctx;

struct vbus_ctx *vbus_get_ctx(void)
{
	return &vbus_ctx;
}

/* ---- topic table ----------------------------------------------------------- */

static u32 _topic_hash(const char *topic)
{
	// The seed 0 hash of the whole string picks the bucket, so a bucket can hold several topics
	// and _find_sub still compares each one with strcmp.
	return jhash(topic, strlen(topic), 0);
}

/* Caller holds node->lock (either side). */
static struct vbus_sub *_find_sub(struct vbus_node *node, const char *topic)
{
	struct vbus_sub *sub;

	// Returns the first exact match; there is at most one, because vbus_subscribe refuses a topic
	// that is already present.
	hash_for_each_possible(node->subs, sub, hnode, _topic_hash(topic))
		if (!strcmp(sub->topic, topic))
			return sub;
	return NULL;
}

// Each topic has exactly one callback; a second subscription to the same topic returns -EEXIST and
// the first one stays.
int vbus_subscribe(const char *topic, vbus_sub_cb sub_cb)
{
	struct vbus_node *node = READ_ONCE(vbus_ctx.node);
	struct vbus_sub *sub;

	if (!node || !topic || !sub_cb) {
		VTX_LOG(3, "Invalid parameters for subscription: node=%p, topic=%s, sub_cb=%p\n",
			node, topic ? topic : "NULL", sub_cb);
		return -EINVAL;
	}
	// Allocated before the lock is taken, so the write lock is held only for the lookup and
	// insert; the copy is freed again on a duplicate.
	sub = kzalloc(sizeof(*sub), GFP_ATOMIC);
	if (!sub) {
		VTX_LOG(3, "Failed to allocate memory for VBUS subscription\n");
		return -ENOMEM;
	}
	/* at most 255 characters are kept, as the table compares them */
	kc_strscpy(sub->topic, topic, sizeof(sub->topic));
	sub->sub_cb = sub_cb;
	write_lock_bh(&node->lock);
	// The lookup uses the truncated copy, so two topics that share their first 255 characters
	// count as duplicates.
	if (_find_sub(node, sub->topic)) {
		write_unlock_bh(&node->lock);
		VTX_LOG(4, "Found existing subscription for topic: %s\n", sub->topic);
		kfree(sub);
		return -EEXIST;
	}
	hash_add(node->subs, &sub->hnode, _topic_hash(sub->topic));
	list_add_tail(&sub->order, &node->order);
	write_unlock_bh(&node->lock);
	return 0;
}
EXPORT_SYMBOL(vbus_subscribe);

int vbus_unsubscribe(const char *topic)
{
	struct vbus_node *node = READ_ONCE(vbus_ctx.node);
	struct vbus_sub *sub;

	if (!node || !topic) {
		VTX_LOG(3, "Invalid parameters for unsubscription: node=%p, topic=%s\n",
			node, topic ? topic : "NULL");
		return -EINVAL;
	}
	write_lock_bh(&node->lock);
	// The topic is not truncated here, so a topic longer than 255 characters never matches; a
	// missing topic still returns 0, and kfree(NULL) does nothing.
	sub = _find_sub(node, topic);
	if (sub) {
		hash_del(&sub->hnode);
		list_del(&sub->order);
	}
	write_unlock_bh(&node->lock);
	// Freeing after the write lock is enough: vbus_publish runs the callback under the read lock,
	// so the removal waits for any callback already running.
	kfree(sub);
	return 0;
}
EXPORT_SYMBOL(vbus_unsubscribe);

void vbus_publish(u32 portid, const struct vbus_msg *msg)
{
	struct vbus_node *node = READ_ONCE(vbus_ctx.node);
	struct vbus_sub *sub;

	if (!node || !msg || !msg->topic) {
		VTX_LOG(3, "Invalid parameters for publish: node=%p, msg=%p, topic=%s\n",
			node, msg, msg && msg->topic ? msg->topic : "NULL");
		return;
	}
	read_lock_bh(&node->lock);
	sub = _find_sub(node, msg->topic);
	// The callback runs with the read lock held and bottom halves disabled, so it must not sleep
	// or take node->lock for writing. Its msg pointers are valid only for the call.
	if (sub)
		sub->sub_cb(portid, msg);
	read_unlock_bh(&node->lock);
}

int vbus_show_topics(struct seq_file *m)
{
	struct vbus_node *node = READ_ONCE(vbus_ctx.node);
	struct vbus_sub *sub;

	if (!node) {
		seq_puts(m, "VBUS node not registered.\n");
		return -EINVAL;
	}
	seq_puts(m, "Module Subscribe Topics:\n");
	read_lock_bh(&node->lock);
	list_for_each_entry(sub, &node->order, order)
		seq_printf(m, "    %s\n", sub->topic);
	read_unlock_bh(&node->lock);
	return 0;
}

/* ---- delivered messages ------------------------------------------------------ */

static struct sk_buff *_get_gnlmsg_skb(struct vbus_node *node,
				       const struct vbus_msg *msg)
{
	struct sk_buff *skb;
	size_t topic_len, size;
	bool has_data;
	void *hdr;
	u32 seq;
	int ret;

	if (!node || !msg || !msg->topic) {
		VTX_LOG(3, "Invalid parameters for multicast: node=%p, msg=%p, topic=%s\n",
			node, msg, msg ? (msg->topic ? msg->topic : "NULL") : "NULL");
		return NULL;
	}
	// Bounding the scan at MAX + 1 lets an overlong topic show as topic_len > MAX without reading
	// past that many bytes.
	topic_len = strnlen(msg->topic, VBUS_TOPIC_MAX + 1);
	if (topic_len > VBUS_TOPIC_MAX) {
		VTX_LOG(3, "Topic length exceeds maximum: %zu > %d\n",
			topic_len, VBUS_TOPIC_MAX);
		return NULL;
	}
	if (msg->data_len > VBUS_DATA_MAX) {
		VTX_LOG(3, "Data length exceeds maximum: %zu > %d\n",
			msg->data_len, VBUS_DATA_MAX);
		return NULL;
	}
	/* the message as it goes out: headers 20, type 8, topic, data */
	size = ((msg->data_len + 7) & ~3UL) + ((topic_len + 8) & ~3UL) + 28;
	if (size > VBUS_MSG_MAX) {
		VTX_LOG(3, "Message size exceeds maximum allowed size: %d > %d\n",
			(int)size, VBUS_MSG_MAX);
		VTX_LOG(3, "Failed to create sk_buff for VBUS message\n");
		return NULL;
	}
	skb = genlmsg_new(size, GFP_ATOMIC);
	if (!skb) {
		VTX_LOG(3, "Failed to allocate sk_buff for VBUS message\n");
		VTX_LOG(3, "Failed to create sk_buff for VBUS message\n");
		return NULL;
	}
	// A nonzero caller sequence is kept as it is. Otherwise atomic_inc_return - 1 yields the value
	// before the increment, so the first such message gets 0 and the next gets 1.
	seq = msg->seq ? msg->seq : (u32)atomic_inc_return(&vbus_ctx.seq) - 1;
	// A NULL pointer or a zero length leaves the data attribute out entirely.
	has_data = msg->data && msg->data_len;
	// ret is only used in the log line; every failure after allocation reports -EMSGSIZE.
	ret = -EMSGSIZE;
	hdr = genlmsg_put(skb, 0, seq, &node->family, 0, VBUS_CMD_DELIVER);
	if (!hdr) {
		VTX_LOG(3, "Failed to create genl message header\n");
		goto fail;
	}
	// The length includes the terminating zero, which is the form the request handler insists on.
	if (nla_put(skb, VBUS_ATTR_TOPIC, topic_len + 1, msg->topic)) {
		VTX_LOG(3, "Failed to put topic: %s\n", msg->topic);
		goto fail;
	}
	if (nla_put_u32(skb, VBUS_ATTR_TYPE, msg->type)) {
		VTX_LOG(3, "Failed to put type for topic: %s\n", msg->topic);
		goto fail;
	}
	if (has_data && nla_put(skb, VBUS_ATTR_DATA, msg->data_len, msg->data)) {
		VTX_LOG(3, "Failed to put data for topic: %s, data_len: %zu\n",
			msg->topic, msg->data_len);
		goto fail;
	}
	genlmsg_end(skb, hdr);
	return skb;
fail:
	nlmsg_free(skb);
	VTX_LOG(3, "Failed to set genl message skb: %d\n", ret);
	return NULL;
}

int vbus_unicast(u32 portid, const struct vbus_msg *msg)
{
	// A NULL node, a bad message or a failed allocation all come back as a NULL skb and are
	// reported as -ENOMEM.
	struct sk_buff *skb = _get_gnlmsg_skb(READ_ONCE(vbus_ctx.node), msg);

	if (!skb) {
		VTX_LOG(3, "Failed to create sk_buff for VBUS unicast message\n");
		return -ENOMEM;
	}
	/* never waits: a full receive queue fails the send */
	return genlmsg_unicast(&init_net, skb, portid);
}
EXPORT_SYMBOL(vbus_unicast);

int vbus_multicast(const struct vbus_msg *msg)
{
	struct vbus_node *node = READ_ONCE(vbus_ctx.node);
	struct sk_buff *skb = _get_gnlmsg_skb(node, msg);

	if (!skb) {
		VTX_LOG(3, "Failed to create sk_buff for VBUS multicast message\n");
		return -ENOMEM;
	}
	// node is non-NULL here, because a NULL node yields no skb. Group 0 is the family's only
	// group, and -ESRCH means nobody was listening.
	return genlmsg_multicast(&node->family, skb, 0, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(vbus_multicast);

int vbus_multicastFormat(const char *topic, const char *fmt, ...)
{
	struct vbus_msg msg = { .topic = topic };
	va_list ap;
	char *buf;
	int ret;

	// vscnprintf keeps at most 1023 characters, so data_len stays below the 2048-byte data limit.
	// The terminating zero is not sent, and type and seq stay 0, so the sequence comes from the
	// counter.
	buf = kzalloc(1024, GFP_ATOMIC);
	if (!buf)
		return -ENOMEM;
	va_start(ap, fmt);
	vscnprintf(buf, 1024, fmt, ap);
	va_end(ap);
	msg.data = buf;
	msg.data_len = strlen(buf);
	ret = vbus_multicast(&msg);
	kfree(buf);
	return ret;
}
EXPORT_SYMBOL(vbus_multicastFormat);

/* ---- the publish request --------------------------------------------------- */

static int vbus_ctrl_doit(struct sk_buff *skb, struct genl_info *info)
{
	struct vbus_msg msg = { 0 };
	const struct nlattr *a;
	u8 version;

	if (!info || !info->attrs || !info->genlhdr) {
		VTX_LOG(4, "Invalid genl_info received\n");
		return -EINVAL;
	}
	version = info->genlhdr->version;
	if (version != VBUS_VERSION) {
		VTX_LOG(4, "Version mismatch: expected %d, got %d\n",
			VBUS_VERSION, version);
		return -EINVAL;
	}
	a = info->attrs[VBUS_ATTR_TOPIC];
	if (a) {
		size_t len = nla_len(a);

		// The length counts the terminating zero. A 255-byte attribute ending in zero is a
		// 254-character topic. "bus/echo" sent with its zero is 9 bytes and passes; sent without
		// it, strnlen returns 8 == len and the request is refused.
		if (len > VBUS_TOPIC_MAX) {
			VTX_LOG(4, "Topic length exceeds maximum: %zu > %d\n",
				len, VBUS_TOPIC_MAX);
			return -EINVAL;
		}
		if (!len || strnlen(nla_data(a), len) == len) {
			VTX_LOG(4, "Topic is not terminated: %zu bytes without a zero\n",
				len);
			return -EINVAL;
		}
		msg.topic = nla_data(a);
	}
	a = info->attrs[VBUS_ATTR_TYPE];
	if (a) {
		// A longer attribute is accepted; only its first 4 bytes are read.
		if (nla_len(a) < (int)sizeof(u32)) {
			VTX_LOG(4, "Type is too short: %d < %zu\n", nla_len(a),
				sizeof(u32));
			return -EINVAL;
		}
		msg.type = nla_get_u32(a);
	}
	a = info->attrs[VBUS_ATTR_DATA];
	if (a) {
		size_t len = nla_len(a);

		if (len > VBUS_DATA_MAX) {
			VTX_LOG(4, "Data length exceeds maximum: %zu > %d\n",
				len, VBUS_DATA_MAX);
			return -EINVAL;
		}
		// The topic and data point into the request skb, so they are valid only while this handler
		// and the subscriber callback run.
		msg.data = nla_data(a);
		msg.data_len = len;
	}
	// This catches a missing topic attribute and also a topic whose first byte is the zero.
	if (!msg.topic || !msg.topic[0]) {
		VTX_LOG(4, "No topic specified in the message\n");
		return -EINVAL;
	}
	msg.cmd = info->genlhdr->cmd;
	// Passing the request's sequence through lets a reply carry it back; a request sequence of 0
	// makes the delivery take a number from the counter instead.
	msg.seq = info->snd_seq;
	// The subscriber's outcome is not reported; the request succeeds even when no one subscribes
	// to the topic.
	vbus_publish(info->snd_portid, &msg);
	return 0;
}

/*
 * Attributes are only split here (6.1 parses none for a family without a
 * policy); their checks are the handler's, so that each refusal is logged.
 */
static const struct nla_policy vbus_policy[VBUS_ATTR_MAX + 1] = {
	[VBUS_ATTR_TOPIC] = { .type = NLA_UNSPEC },
	[VBUS_ATTR_TYPE] = { .type = NLA_UNSPEC },
	[VBUS_ATTR_DATA] = { .type = NLA_UNSPEC },
};

// PUBLISH is the only command userspace can send; VBUS_CMD_DELIVER is used only for messages the
// kernel sends out.
static const struct genl_ops vbus_ops[] = {
	{
		.cmd = VBUS_CMD_PUBLISH,
		KC_GENL_OPS_LEGACY_VALIDATE
		KC_GENL_OP_POLICY(vbus_policy)
		.doit = vbus_ctrl_doit,
	},
};

/* ---- registration -------------------------------------------------------- */

struct vbus_node *vbus_register(u16 id, const char *name, void *unused,
				const char *group)
{
	struct vbus_node *node;
	int ret;

	// 15 characters plus the zero fill the 16-byte name fields that are copied below.
	if (!name || !group || strlen(name) > VBUS_NAME_MAX ||
	    strlen(group) > VBUS_NAME_MAX) {
		VTX_LOG(3, "Topic or group name is too long: %s, %s\n",
			name ? name : "NULL", group ? group : "NULL");
		return NULL;
	}
	node = kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node) {
		VTX_LOG(3, "Failed to allocate memory for VBUS node\n");
		return NULL;
	}
	rwlock_init(&node->lock);
	hash_init(node->subs);
	INIT_LIST_HEAD(&node->order);
	kc_strscpy(node->group_name, group, sizeof(node->group_name));
	kc_strscpy(node->group.name, group, sizeof(node->group.name));
	kc_strscpy(node->family.name, name, sizeof(node->family.name));
	node->family.version = VBUS_VERSION;
	node->family.hdrsize = 0;
	node->family.maxattr = VBUS_ATTR_MAX;
	// The attribute policy is attached at the family level through the compatibility helper.
	kc_genl_family_policy(&node->family, vbus_policy);
	node->family.module = THIS_MODULE;
	node->family.ops = vbus_ops;
	node->family.n_ops = ARRAY_SIZE(vbus_ops);
	// The single group sits at index 0, which vbus_multicast relies on.
	node->family.mcgrps = &node->group;
	node->family.n_mcgrps = 1;
	kc_genl_family_legacy_below(&node->family, VBUS_CMD_DELIVER + 1);
	/* id 0: the kernel assigns one */
	(void)id;
	ret = genl_register_family(&node->family);
	if (ret) {
		VTX_LOG(3, "Failed to register VBUS family: %s\n", name);
		VTX_LOG(3, "Failed to register VBUS node: %s\n", name);
		// A failed registration frees the node, so the caller sees only NULL.
		kfree(node);
		return NULL;
	}
	return node;
}

void vbus_unregister(struct vbus_node *node)
{
	if (!node)
		return;
	genl_unregister_family(&node->family);
	kfree(node);
}

int vbus_init(void)
{
	// This clears the reserved field and the node pointer before registration, and the counter
	// restarts at 0.
	memset(&vbus_ctx, 0, sizeof(vbus_ctx));
	atomic_set(&vbus_ctx.seq, 0);
	WRITE_ONCE(vbus_ctx.node, vbus_register(0, VBUS_FAMILY_NAME, NULL,
						VBUS_GROUP_NAME));
	// When registration fails the node stays NULL, so the exported calls refuse with -EINVAL or
	// -ENOMEM.
	return vbus_ctx.node ? 0 : -ENODEV;
}

void vbus_release(void)
{
	struct vbus_node *node = READ_ONCE(vbus_ctx.node);
	struct vbus_sub *sub, *tmp;

	if (!node)
		return;
	// Taking the write lock waits for any publish callback in progress before the subscriptions
	// are freed.
	write_lock_bh(&node->lock);
	list_for_each_entry_safe(sub, tmp, &node->order, order) {
		hash_del(&sub->hnode);
		list_del(&sub->order);
		kfree(sub);
	}
	write_unlock_bh(&node->lock);
	/* returns once no request handler runs any more */
	genl_unregister_family(&node->family);
	// The pointer is cleared before the free, so calls that start after this point see NULL and
	// refuse.
	WRITE_ONCE(vbus_ctx.node, NULL);
	kfree(node);
}
