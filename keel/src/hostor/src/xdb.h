/* SPDX-License-Identifier: GPL-2.0 */
/*
 * XDB signature databases and their three-slot store: slot 0 keel.xdb,
 * slot 1 mal.xdb, slot 2 app.xdb. A file is a version header, an XAC
 * automaton and, for address databases, an IP prefilter block.
 */
#ifndef HOSTOR_XDB_H
#define HOSTOR_XDB_H

#include "hostor_port.h"
#include "xac.h"

#define XDB_SLOTS		3
#define XDB_TXN_MAGIC		0xBADDDAF9u
#define XDB_TXN_HDR_LEN		16

/* bulk transfer steps, as the vtools module hands them over */
#define XDB_BULK_BEGIN		2
#define XDB_BULK_DATA		4
#define XDB_BULK_COMMIT		8

/* IP prefilter block behind the automaton */
#define XDB_PF_LEN		204
#define XDB_PF_TYPE		2
#define XDB_PF_SIZE		192
#define XDB_PF_V4MAP		12
#define XDB_PF_V6MAP		44
#define XDB_PF_V6LENS		76
#define XDB_PF_NLENS		128

struct xdb_slot {
	struct xac *xac;
	const u8 *prefilter;	/* into the file, or NULL */
	u8 *data;
	s32 size;
};

struct xdb_info {
	int state;
	int flag;
	int size;
	u64 version;
};

void xdb_init(void);
int xdb_load_mem(int slot, u8 *data, int size);
void xdb_unload_mem(int slot);
void xdb_release(void);
/* A lookup's use of a slot: the file, or NULL when none is usable. */
struct xdb_slot *xdb_get(int slot);
void xdb_put(int slot);
/* The lookups counted on a slot now, on all CPUs together. */
int xdb_ref_count(int slot);
int xdb_get_info(int slot, struct xdb_info *out);
int xdb_available(int slot);

/* The /proc/vtx/xdb transfer: begin, data, commit (or anything else). */
int xdb_bulk_write(int type, const char *data, int len);
/* Drops an open transfer (module exit). */
void xdb_bulk_reset(void);
/* The three status lines into buf; the length written. */
int xdb_status_text(char *buf, int size);

/* The standard CRC-32 (IEEE 802.3) of a buffer. */
u32 xdb_crc32(const u8 *data, size_t len);

#endif /* HOSTOR_XDB_H */
