// SPDX-License-Identifier: GPL-2.0
/*
 * libFuzzer target of flowlogk's inputs (asan flavor only). Byte 0 picks
 * the entry, the rest is what it is handed:
 *   0  a write to /proc/flowlogk/ctrl (terminated, as the /proc layer
 *      hands it over); the state must be what the first word says
 *   1  a write to /proc/flowlogk/malnl_userpid; the port must be the first
 *      4 bytes, or unchanged when fewer came
 *   2  the log hook's fields (level, w1, family, ..., two text lengths as
 *      signed 16-bit values) followed by the text bytes; the record handed
 *      to the sender must carry exactly the fields and texts given
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kshim.h"
#include "flowlogk.h"
#include "flowlogk_env.h"

#define REQUIRE(c) do { if (!(c)) __builtin_trap(); } while (0)

static void fuzz_ctrl(const uint8_t *data, size_t size)
{
	char *buf = calloc(1, size + 1);
	char word[32] = "";
	int before = g_env.flags & ENV_F_ENABLED, after, want = before;

	REQUIRE(buf);
	memcpy(buf, data, size);
	REQUIRE(Ctrl_write(buf, size) == (ssize_t)size);
	after = g_env.flags & ENV_F_ENABLED;
	/* the oracle reads the text as the handler should: first blank-
	 * separated word, up to the first NUL */
	memcpy(buf, data, size);
	buf[size] = '\0';
	if (sscanf(buf, "%31s", word) == 1) {
		if (!strcmp(word, "enable"))
			want = ENV_F_ENABLED;
		else if (!strcmp(word, "disable"))
			want = 0;
	}
	REQUIRE(after == want);
	free(buf);
}

static void fuzz_port(const uint8_t *data, size_t size)
{
	char *buf = malloc(size + 1);
	u32 before = MalNl_port(), want = before;
	ssize_t ret;

	REQUIRE(buf);
	memcpy(buf, data, size);
	buf[size] = '\0';
	ret = MalNl_port_write(buf, size);
	if (size >= 4) {
		memcpy(&want, data, 4);
		REQUIRE(ret == (ssize_t)size);
	} else {
		REQUIRE(ret == -EINVAL);
	}
	REQUIRE(MalNl_port() == want);
	free(buf);
}

#define FIELDS_LEN 31

static void fuzz_record(const uint8_t *d, size_t size)
{
	int level, len1, len2, ret;
	u32 w1, reclen;
	u16 sport, dport, w12, v;
	const char *t1, *t2;
	size_t alen, avail;
	int16_t s1, s2;
	u8 src[16], dst[16];

	if (size < FIELDS_LEN)
		return;
	level = (int8_t)d[0];
	memcpy(&w1, d + 1, 4);
	memcpy(&sport, d + 5, 2);
	memcpy(&dport, d + 7, 2);
	memcpy(&w12, d + 9, 2);
	memcpy(&s1, d + 11, 2);
	memcpy(&s2, d + 13, 2);
	memset(src, 0x5a, sizeof(src));
	memset(dst, 0xa5, sizeof(dst));
	/* d[15] family, d[16] b3, d[17..22] MAC, d[23..25] b9-b11,
	 * d[26..29] address bytes, d[30] flags: which pointers are NULL */
	memcpy(src, d + 26, 4);
	memcpy(dst, d + 27, 4);
	avail = size - FIELDS_LEN;
	t1 = (const char *)d + FIELDS_LEN;
	len1 = s1;
	if (len1 > (int)avail)
		len1 = (int)avail;
	t2 = t1 + (len1 > 0 ? len1 : 0);
	avail -= len1 > 0 ? (size_t)len1 : 0;
	len2 = s2;
	if (len2 > (int)avail)
		len2 = (int)avail;

	flenv_reset();
	flenv_queue_full = d[30] & 8;
	ret = H_Nlk_sendLog(level, w1, d[15], d[16], d[30] & 1 ? NULL : d + 17,
			    d[30] & 2 ? NULL : src, sport,
			    d[30] & 4 ? NULL : dst, dport, d[23], d[24], d[25],
			    w12, t1, len1, t2, len2);
	reclen = 62 + (len1 > 0 ? len1 : 0) + (len2 > 0 ? len2 : 0);
	if (reclen > 4096) {
		REQUIRE(ret == -EMSGSIZE && flenv_sent == 0);
		return;
	}
	if (flenv_queue_full) {
		REQUIRE(ret == -ENOBUFS && flenv_sent == 0);
		return;
	}
	REQUIRE(ret == 0 && flenv_sent == 1 && flenv_record_len == reclen);
	alen = d[15] == 4 ? 4 : 16;
	memcpy(&w1, flenv_record + 4, 4);
	REQUIRE(w1 == reclen - 8);
	REQUIRE(flenv_record[8] == (level < 0 ? 0 : level > 7 ? 7 : level));
	REQUIRE(flenv_record[9] == d[15] && flenv_record[10] == d[16]);
	REQUIRE(!memcmp(flenv_record + 17, d[30] & 2 ? (u8[16]){ 0 } : src, alen));
	REQUIRE(!memcmp(flenv_record + 35, d[30] & 4 ? (u8[16]){ 0 } : dst, alen));
	memcpy(&v, flenv_record + 58, 2);
	REQUIRE(v == (len1 > 0 ? len1 : 0));
	REQUIRE(!v || !memcmp(flenv_record + 60, t1, v));
	memcpy(&v, flenv_record + 60 + (len1 > 0 ? len1 : 0), 2);
	REQUIRE(v == (len2 > 0 ? len2 : 0));
	REQUIRE(!v || !memcmp(flenv_record + 62 + (len1 > 0 ? len1 : 0), t2, v));
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	switch (data[0] % 3) {
	case 0:
		fuzz_ctrl(data + 1, size - 1);
		break;
	case 1:
		fuzz_port(data + 1, size - 1);
		break;
	default:
		fuzz_record(data + 1, size - 1);
		break;
	}
	kshim_log_clear();
	return 0;
}
