/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The rule file keel.xr as the payload scan reads it, the keel core's
 * records as the interpreter sees them, the loaded rule set and the scan
 * context: the types that the interpreter (xr.c), its prefilter (xr_pf.c)
 * and its protocol heuristics (xr_heur.c) share.
 */
#ifndef XR_FORMAT_H
#define XR_FORMAT_H

#include "xr_port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- rule file layout ------------------------------------------------- */

#define XR_MAGIC		0x045A
#define XR_OFF_FLAGS		12
#define XR_OFF_VERSION		13
#define XR_OFF_GENERAL		23
#define XR_OFF_DETECT		71
#define XR_HDR_SIZE		119	/* the program area starts here */
#define XR_GENERAL_SLOTS	12	/* 6 x direction + transport kind */
#define XR_DETECT_SLOTS		12	/* transport kind 0 to 11 */
#define XR_PROG_HDR		6	/* u16 rule count, 4 unused bytes */
#define XR_RULE_HDR		3	/* u8 body length, u16 sid */

/* Deepest nesting of child rules and of condition blocks a file may use;
 * both are evaluated recursively, so the depth bounds the stack. */
#define XR_MAX_DEPTH		8

/* Transport kinds the scan knows by number. */
#define XR_KIND_TCP		3
#define XR_KIND_UDP		4

/* Opcodes (bits 0-4 of the first instruction byte). */
enum {
	XR_OP_MATCH = 1,
	XR_OP_COND = 2,
	XR_OP_CHILDREN = 3,
	XR_OP_SEEK = 4,
	XR_OP_FLAG = 5,
	XR_OP_KIND = 6,
	XR_OP_DIR = 7,
	XR_OP_ADDR1 = 8,
	XR_OP_ADDR2 = 9,
	XR_OP_PORT1 = 10,
	XR_OP_PORT2 = 11,
	XR_OP_LEN = 12,
	XR_OP_COUNT = 13,
	XR_OP_REMAIN = 14,
	XR_OP_SEARCH = 15,
	XR_OP_SOURCE = 16,
	XR_OP_SKIP = 19,
	XR_OP_LOADREG = 20,
	XR_OP_ARITH = 21,
	XR_OP_CMPLIST = 22,
	XR_OP_BYTES = 23,
	XR_OP_EXT = 24,
	XR_OP_PAIR = 25,
};

/* Connection flag bits set by the heuristics (bit n: byte n/8, bit n%8). */
enum {
	XR_FL_TEREDO = 0,
	XR_FL_TLS_HELLO = 1,
	XR_FL_SSLV2_HELLO = 2,
	XR_FL_DTLS = 3,
	XR_FL_STUN = 5,
	XR_FL_RTP_EXT = 6,
	XR_FL_RTCP = 7,
	XR_FL_HTTP_REQ = 8,
	XR_FL_CT_TEXT = 9,
	XR_FL_CT_IMAGE = 10,
	XR_FL_CT_VIDEO = 11,
	XR_FL_CT_AUDIO = 12,
	XR_FL_CT_OCTET = 13,
	XR_FL_ATTACHMENT = 14,
	XR_FL_HOST = 15,
	XR_FL_USER_AGENT = 16,
};

#define XR_FLAG_BYTES		8

/* ---- records of the keel core, as the interpreter sees them ------------ */

struct xr_ep {
	const u8 *addr;		/* 16 bytes; IPv4 in the first 4, network order */
	u16 port;		/* host order */
};

struct xr_conn_view {
	u32 kind;		/* transport kind: 3 TCP, 4 UDP */
	u32 family;		/* 1 IPv4, 2 IPv6 */
	struct xr_ep a, b;	/* the connection's endpoints */
	const u8 *saved;	/* saved data region */
	s32 saved_len;
	u8 *flags;		/* XR_FLAG_BYTES flag bytes, written by the scan */
};

struct xr_pkt_view {
	u32 dir;		/* 0 or 1 */
	struct xr_ep first, second;
	u16 count[2];		/* packets seen so far per direction */
	u16 count2[2];		/* second per-direction pair */
	const u8 *hdr;		/* header region (kinds 1, 2 and 5) */
	s32 hdr_len;
	const u8 *payload;
	s32 payload_len;
};

/* ---- loaded rule set -------------------------------------------------- */

struct xr_pf;

typedef struct xr_rules {
	u8 *data;		/* the whole file */
	u8 *prog;		/* its program area: data + XR_HDR_SIZE */
	u32 size;		/* file size */
	u32 prog_len;		/* program area size */
	struct xr_pf *pf;	/* the rule prefilter (xr_pf.h), or NULL */
} XR_RULES;

/* ---- scan context and match record ------------------------------------ */

struct xr_ctx;
struct xr_match;

/* Called by a match instruction; the byte result becomes the instruction's
 * result (non-zero lets the rule go on). */
typedef u8 (*xr_match_cb)(struct xr_ctx *ctx, struct xr_match *m, int cont);
/* An extension function of opcode 24. */
typedef u8 (*xr_ext_cb)(struct xr_ctx *ctx);

struct xr_match {
	u32 action;
	void *user;
	u16 sid;
	u8 qos;
	u8 type;
	u8 cont;
};

enum { XR_MODE_ALL = 0, XR_MODE_FIRST = 1, XR_MODE_STOPPED = 2 };

struct xr_ctx {
	void *conn;			/* the keel core's records, as passed */
	void *pkt;
	struct xr_conn_view cv;		/* what the interpreter reads of them */
	struct xr_pkt_view pv;

	const u8 *data;			/* scanned region */
	s32 data_len;
	const u8 *cursor;
	s32 cursor_len;
	/* The region the cursor lies in: the data region, or the server name
	 * or saved region after a cursor source 7 or 8.  Cursor-based fields
	 * are bounded by it. */
	const u8 *win;
	s32 win_len;

	const u8 *rule;
	const u8 *pc;
	s32 mode;
	u8 result;
	s32 table_kind;
	xr_match_cb callback;
	void *user;
	s32 reg[2];

	const u8 *request_line;
	const u8 *host;
	const u8 *user_agent;
	const u8 *content_type;
	const u8 *content_disposition;
	s32 sni_len;
	const u8 *sni;

	int depth;			/* nesting of child rules and blocks */

	/* Work of this scan, in units of about the same cost: rules entered
	 * and instructions run (steps), and what the prefilter looked at
	 * (index: windows hashed, entries and groups visited, rules named). */
	u64 steps;
	u64 index_work;
};

static inline int xr_flag_test(const u8 *flags, unsigned int bit)
{
	return (flags[bit >> 3] >> (bit & 7)) & 1;
}

static inline void xr_flag_set(u8 *flags, unsigned int bit)
{
	flags[bit >> 3] |= (u8)(1u << (bit & 7));
}

static inline void xr_flag_clear(u8 *flags, unsigned int bit)
{
	flags[bit >> 3] &= (u8)~(1u << (bit & 7));
}

#ifdef __cplusplus
}
#endif

#endif /* XR_FORMAT_H */
