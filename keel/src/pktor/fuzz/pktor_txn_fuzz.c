// SPDX-License-Identifier: GPL-2.0
/*
 * libFuzzer target: a rule file sent through the module's transfer steps
 * (cut into pieces, with header variations), then packets scanned against
 * whatever was loaded with the keel core's callback reading the getters,
 * and the payload test over the raw input.
 *
 * Input: byte 0 piece size (0 means 1), byte 1 variation bits, then the
 * rule file.  Variations: 1 swapped magic, 2 one byte more announced,
 * 4 one byte less announced, 8 a second begin half-way, 16 abort instead
 * of commit.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pktor_port.h"
#include "pktor.h"

static int ready;

static u8 core_cb(void *ctx, struct keel_match *m)
{
	const char *p;
	int n;
	volatile char sink = 0;

	if (pktor_getHostname(ctx, &p, &n) == 1 && n > 0)
		sink ^= p[0] ^ p[n - 1];
	if (pktor_getUserAgent(ctx, &p, &n) == 1 && n > 0)
		sink ^= p[0] ^ p[n - 1];
	if (pktor_getSni(ctx, &p, &n) == 1 && n > 0)
		sink ^= p[0] ^ p[n - 1];
	(void)sink;
	return m->sid & 1;
}

static void scan_one(u32 kind, u32 dir, const char *text, size_t len)
{
	struct keel_endpoint a = { .addr = { 10, 0, 0, 2 }, .port = 40000 };
	struct keel_endpoint b = { .addr = { 93, 184, 216, 34 }, .port = 80 };
	struct keel_conn conn = { .kind = kind, .family = KEEL_FAMILY_IPV4,
				  .ep_a = &a, .ep_b = &b };
	u8 *payload = malloc(len ? len : 1);
	struct keel_pkt pkt = { .dir = dir, .ep = { dir ? &b : &a, dir ? &a : &b },
				.payload = payload, .payload_len = (s32)len };

	memcpy(payload, text, len);
	pkt.cnt[dir] = 1;
	pktor_plug_scan(&conn, &pkt, core_cb, NULL);
	pktor_plug_scan(&conn, &pkt, core_cb, NULL);	/* flags from the first */
	free(payload);
}

static int put(int type, const u8 *data, size_t len)
{
	return pktor_txn_write(type, (const char *)data, (int)len);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char req[] =
		"GET /index.html HTTP/1.1\r\nHost: www.example.com\r\n"
		"User-Agent: curl/8.1\r\n\r\n";
	size_t piece, off, n, first_len;
	int again = 0;
	u32 hdr[4];
	u8 *first, *copy;
	u8 var;

	if (!ready) {
		xr_init();
		pktor_records_init();
		ready = 1;
	}
	kshim_log_clear();	/* the shim keeps every message otherwise */
	if (size < 2)
		return 0;
	piece = data[0] ? data[0] : 1;
	var = data[1];
	data += 2;
	size -= 2;

	hdr[0] = (var & 1) ? XR_TXN_MAGIC_SWAPPED : XR_TXN_MAGIC;
	hdr[1] = 0;
	hdr[2] = (u32)size + ((var & 2) ? 1 : 0) - ((var & 4) ? 1 : 0);
	hdr[3] = 0;
	n = size < piece ? size : piece;
	first = malloc(sizeof(hdr) + n);
	memcpy(first, hdr, sizeof(hdr));
	memcpy(first + sizeof(hdr), data, n);
	put(PROCX_BULK_BEGIN, first, sizeof(hdr) + n);
	first_len = sizeof(hdr) + n;
	for (off = n; off < size; off += n) {
		n = size - off < piece ? size - off : piece;
		if ((var & 8) && !again && off >= size / 2) {
			put(PROCX_BULK_BEGIN, first, first_len);
			again = 1;
		}
		put(PROCX_BULK_DATA, data + off, n);
	}
	free(first);
	put((var & 16) ? 0 : PROCX_BULK_COMMIT, NULL, 0);

	scan_one(KEEL_KIND_TCP, 1, req, sizeof(req) - 1);
	scan_one(KEEL_KIND_UDP, 0, "PING", 4);
	scan_one(KEEL_KIND_TCP, 1, (const char *)data, size < 2048 ? size : 2048);

	/* the payload test over the input, exactly sized */
	copy = malloc(size ? size : 1);
	memcpy(copy, data, size);
	pktor_isAppData(KEEL_KIND_TCP, copy, (int)size);
	pktor_isAppData(KEEL_KIND_UDP, copy, (int)size);
	free(copy);

	pktor_txn_drop();
	xrs_unload_mem();
	return 0;
}
