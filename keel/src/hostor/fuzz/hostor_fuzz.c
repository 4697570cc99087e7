// SPDX-License-Identifier: GPL-2.0
/*
 * Fuzz target over (database, name): the input is a 2-byte name length, the
 * name, then a database file. The file goes through the loader's checks
 * into all three slots; when it is accepted the name is looked up as a
 * domain name and as address text, and scanned raw with the automaton.
 */
#include <stdint.h>
#include <stddef.h>
#include <string.h>
#include "xdb.h"
#include "hostor.h"

static int fuzz_cb(const u8 *text, u32 len, u32 id, u32 end, u32 mlen,
		   int zero, void *user)
{
	/* what the callers rely on: a match lies inside the scanned text */
	if (end > len)
		__builtin_trap();
	(*(u32 *)user)++;
	return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int ready;
	char name[HOSTOR_NAME_MAX + 1];
	int action = -1, qos = -1, content = -1, sid = -1;
	size_t nlen;
	int slot, loaded = 0;

	if (!ready) {
		hostor_init();
		ready = 1;
	}
	/* the shim keeps every kernel message: start each input afresh */
	kshim_log_clear();
	if (size < 2)
		return 0;
	nlen = (size_t)(data[0] | data[1] << 8) % (HOSTOR_NAME_MAX + 1);
	data += 2;
	size -= 2;
	if (nlen > size)
		nlen = size;
	memcpy(name, data, nlen);
	name[nlen] = '\0';
	data += nlen;
	size -= nlen;
	if (!size || size > (1u << 24))
		return 0;

	for (slot = 0; slot < XDB_SLOTS; slot++) {
		u8 *buf = vmalloc(size);

		if (!buf)
			return 0;
		memcpy(buf, data, size);
		if (xdb_load_mem(slot, buf, (int)size)) {
			vfree(buf);
			break;
		}
		loaded++;
	}
	if (loaded) {
		struct xdb_slot *s = xdb_get(0);
		struct xac_scan_ctx ctx;
		u32 hits = 0;

		hostor_scan_dn(name, (int)strlen(name), &action, &qos, &content, &sid);
		hostor_scan_ip4(name, 0, &action, &qos, &content, &sid);
		hostor_scan_ip6(name, 0, &action, &qos, &content, &sid);
		if (s) {
			xac_scan_ctx_init(&ctx, s->xac, fuzz_cb, &hits, 0);
			xac_scan(&ctx, (const u8 *)name, (u32)nlen);
			xac_scan_ctx_clean(&ctx);
			xdb_put(0);
		}
	}
	for (slot = 0; slot < XDB_SLOTS; slot++)
		xdb_unload_mem(slot);
	return 0;
}
