/* SPDX-License-Identifier: GPL-2.0 */
/*
 * keel_api.h - what the keel core module (keel.ko) offers the framework's
 * modules: the records it hands to them per packet and the registration
 * calls for the payload, name/address and connection-log operations.
 *
 * Only <linux/types.h> is needed, so plain-C cores that work on these
 * records also build in user space.
 *
 * Registration (all return 0, -EINVAL for a missing table, -EBUSY when a
 * table of that kind is registered already):
 *   ApmXapp_register(ops) / ApmXapp_unregister()  payload operations
 *   ApmXdn_register(ops)  / ApmXdn_unregister()   name and address lookups
 *   ApmLog_register(ops)  / ApmLog_unregister()   connection-log hook
 * An unregister call returns once no call into the old table is running;
 * after it the core makes no further call. The operations are called with
 * bottom halves disabled (packet path, softirq) or from process context,
 * on any CPU, several at once; they must not sleep.
 */
#ifndef KEEL_API_H
#define KEEL_API_H

#include <linux/types.h>

/* transport kinds the framework names; the others are the core's */
#define KEEL_KIND_TCP	3
#define KEEL_KIND_UDP	4

#define KEEL_FAMILY_IPV4	1
#define KEEL_FAMILY_IPV6	2

struct keel_endpoint {
	u8 addr[16];		/* IPv4 in the first 4 bytes, network order */
	u16 port;		/* host order */
};

/* One connection, owned by the core; lives across its packets. */
struct keel_conn {
	u32 kind;		/* transport kind */
	u32 family;		/* KEEL_FAMILY_* */
	struct keel_endpoint *ep_a;	/* originator */
	struct keel_endpoint *ep_b;	/* responder */
	const u8 *saved;	/* saved data region, or NULL */
	s32 saved_len;
	u8 flags[8];		/* flag bit n: bit n % 8 of flags[n / 8] */
	u16 pkts[2];		/* packets per direction */
};

/* One packet, valid during the call it is handed to. */
struct keel_pkt {
	u32 dir;		/* 0 originator to responder, 1 back */
	struct keel_endpoint *ep[2];	/* first (sender), second (receiver) */
	u16 cnt[2];		/* packets seen so far in direction 0 and 1 */
	u16 cnt2[2];		/* the core's second per-direction pair */
	const u8 *hdr;		/* header region */
	s32 hdr_len;
	const u8 *payload;
	s32 payload_len;
};

/*
 * A classification result handed to the core's match callback; valid only
 * during the call. user is the core's own value given to scan().
 */
struct keel_match {
	u32 action;		/* 0..7 */
	void *user;
	u16 sid;
	u8 qos;
	u8 type;
	u8 cont;		/* 1: the scan goes on after this match */
};

/* The core's match callback: non-zero lets the rule go on. */
typedef u8 (*keel_match_cb)(void *scan_ctx, struct keel_match *match);

/* Payload operations, in the order of the table. */
struct keel_xapp_ops {
	void (*scan)(struct keel_conn *conn, struct keel_pkt *pkt,
		     keel_match_cb cb, void *user);
	/* getters: only meaningful while the match callback runs */
	int (*getHostname)(void *scan_ctx, const char **out, int *out_len);
	int (*getUserAgent)(void *scan_ctx, const char **out, int *out_len);
	int (*getSni)(void *scan_ctx, const char **out, int *out_len);
	int (*isAppData)(u32 kind, const u8 *payload, int len);
	int (*isSTUN)(struct keel_conn *conn);
	int (*checkExceptions)(struct keel_conn *conn, struct keel_pkt *pkt);
};

/*
 * Name and address lookups: text is NUL-terminated (a domain name, dotted
 * IPv4 or colon IPv6 text); the four outputs are written only when found.
 */
typedef int (*keel_xdn_fn)(const char *text, int len, int *action, int *qos,
			   int *content, int *sid);
struct keel_xdn_ops {
	keel_xdn_fn scan_dn;
	keel_xdn_fn scan_ip4;
	keel_xdn_fn scan_ip6;
};

/*
 * Connection-log hook. mac (6 bytes), src and dst (4 bytes for family 4,
 * else 16) and the texts may be NULL. Returns 0 when the record was taken.
 */
struct keel_log_ops {
	int (*send)(int level, u32 w1, u8 family, u8 b3, const u8 *mac,
		    const u8 *src, u16 sport, const u8 *dst, u16 dport,
		    u8 b9, u8 b10, u8 b11, u16 w12,
		    const char *text1, int len1, const char *text2, int len2);
};

#ifdef __KERNEL__
int ApmXapp_register(const struct keel_xapp_ops *ops);
int ApmXapp_unregister(void);
int ApmXdn_register(const struct keel_xdn_ops *ops);
int ApmXdn_unregister(void);
int ApmLog_register(const struct keel_log_ops *ops);
int ApmLog_unregister(void);
#endif

#endif /* KEEL_API_H */
