// SPDX-License-Identifier: GPL-2.0
/*
 * Building a VtxLog record from the hook's fields and handing it to the
 * netlink sender through the job queue.
 *
 * Record layout (packed, host byte order):
 *   0 w1 (4)  4 length of what follows this field (4)  8 level (1)
 *   9 family (1)  10 b3 (1)  11 MAC (6)  17 source address (16)
 *   33 source port (2)  35 destination address (16)  51 destination port (2)
 *   53 b9  54 b10  55 b11  56 w12 (2)  58 len1 (2)  60 text 1
 *   60+len1 len2 (2)  62+len1 text 2
 * The job's data is a u32 with the record's length, then the record.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/build_bug.h>
#include "flowlogk.h"
#include "helper/h_task.h"

/* the longest record the sender passes on */
#define VTXLOG_RECORD_MAX 4096

struct vtxlog_head {
	u32 w1;
	u32 length;
	u8 level;
	u8 family;
	u8 b3;
	u8 mac[6];
	u8 src[16];
	u16 sport;
	u8 dst[16];
	u16 dport;
	u8 b9;
	u8 b10;
	u8 b11;
	u16 w12;
	u16 len1;
} __packed;

/* the part of the record that does not depend on the texts */
#define VTXLOG_FIXED (sizeof(struct vtxlog_head) + sizeof(u16))

int H_Nlk_init(void)
{
	BUILD_BUG_ON(sizeof(struct vtxlog_head) != 60);
	BUILD_BUG_ON(offsetof(struct vtxlog_head, mac) != 11);
	BUILD_BUG_ON(offsetof(struct vtxlog_head, src) != 17);
	BUILD_BUG_ON(offsetof(struct vtxlog_head, dst) != 35);
	BUILD_BUG_ON(offsetof(struct vtxlog_head, w12) != 56);
	return 0;
}

void H_Nlk_release(void)
{
}

void H_Nlk_send(void *data)
{
	u32 length;

	memcpy(&length, data, sizeof(length));
	if (length < 1 || length > VTXLOG_RECORD_MAX) {
		atomic_inc(&g_stats.too_long);
		return;
	}
	MalNl_send((const u8 *)data + sizeof(length), length);
}

void H_Nlk_free(void *data)
{
	kfree(data);
}

/* A text length as the record carries it: modulo 65536, none when negative. */
static u16 text_len(int len)
{
	return len < 0 ? 0 : (u16)len;
}

int H_Nlk_sendLog(int level, u32 w1, u8 family, u8 b3, const u8 *mac,
		  const u8 *src, u16 sport, const u8 *dst, u16 dport,
		  u8 b9, u8 b10, u8 b11, u16 w12,
		  const char *text1, int len1, const char *text2, int len2)
{
	u16 l1 = text_len(len1), l2 = text_len(len2);
	u32 reclen = VTXLOG_FIXED + l1 + l2;
	size_t alen = family == 4 ? 4 : 16;
	struct vtxlog_head h;
	u8 *buf, *rec;
	u16 v;

	/* the sender would drop it: spare the allocation */
	if (reclen > VTXLOG_RECORD_MAX) {
		atomic_inc(&g_stats.too_long);
		return -EMSGSIZE;
	}
	buf = kzalloc(sizeof(u32) + reclen, GFP_ATOMIC);
	if (!buf) {
		atomic_inc(&g_stats.no_memory);
		return -ENOMEM;
	}
	memcpy(buf, &reclen, sizeof(reclen));
	rec = buf + sizeof(u32);

	memset(&h, 0, sizeof(h));
	h.w1 = w1;
	h.length = reclen - 8;
	h.level = level < 0 ? 0 : level > 7 ? 7 : (u8)level;
	h.family = family;
	h.b3 = b3;
	if (mac)
		memcpy(h.mac, mac, sizeof(h.mac));
	if (src)
		memcpy(h.src, src, alen);
	h.sport = sport;
	if (dst)
		memcpy(h.dst, dst, alen);
	h.dport = dport;
	h.b9 = b9;
	h.b10 = b10;
	h.b11 = b11;
	h.w12 = w12;
	h.len1 = l1;
	memcpy(rec, &h, sizeof(h));
	if (text1 && l1)
		memcpy(rec + sizeof(h), text1, l1);
	v = l2;
	memcpy(rec + sizeof(h) + l1, &v, sizeof(v));
	if (text2 && l2)
		memcpy(rec + VTXLOG_FIXED + l1, text2, l2);

	if (H_Task_enq(H_Nlk_send, H_Nlk_free, buf)) {
		kfree(buf);
		return -ENOBUFS;
	}
	return 0;
}
