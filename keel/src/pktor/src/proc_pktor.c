// SPDX-License-Identifier: GPL-2.0
/*
 * pktor's /proc files, made through the vtools module:
 *
 *   /proc/vtx/xr     bulk load of a rule file: one open, a first write with
 *                    the 16-byte transfer header (magic, slot, data size,
 *                    checksum) and possibly data, further writes of data,
 *                    and the close, which loads the file into the store.
 *                    Reading gives the status line "slot,state,flag,size,
 *                    version".
 *   /proc/vtx/pktor  commands: on, off, clean, log N.
 *
 * vtools serialises the handlers of one file, so the transfer below is
 * only ever touched by one writer at a time.
 */
#include <linux/kernel.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/seq_file.h>
#include <asm/unaligned.h>
#include "kcompat.h"
#include "pktor.h"

/* The rule-file transfer in progress. */
static struct {
	int type;		/* last bulk type seen */
	s32 data_size;		/* announced by the header */
	u32 magic, slot, size_word, crc;	/* the header as received */
	s32 received;
	u8 *buf;		/* data_size bytes, zeroed; NULL: none open */
} txn;

static void txn_drop(void)
{
	if (txn.buf)
		vfree(txn.buf);
	memset(&txn, 0, sizeof(txn));
}

static int txn_room(void)
{
	return txn.data_size - txn.received;
}

static void txn_append(const char *data, int len)
{
	memcpy(txn.buf + txn.received, data, len);
	txn.received += len;
}

static int _bulk_begin(const char *data, int len)
{
	u32 magic, size;
	int rest;

	if (!data || len < XR_TXN_HDR_SIZE)
		goto bad_header;
	magic = get_unaligned((const u32 *)data);
	size = get_unaligned((const u32 *)(data + 8));
	if ((magic != XR_TXN_MAGIC && magic != XR_TXN_MAGIC_SWAPPED) ||
	    size == 0)
		goto bad_header;
	/* the buffer is sized from the header: refuse a size before asking
	 * for memory, not after */
	if (size > XR_TXN_MAX_SIZE) {
		printk(KERN_ERR "ERROR:%s/%d: data_size %u exceeds the limit of %u bytes\n",
		       __func__, __LINE__, size, XR_TXN_MAX_SIZE);
		return -EFBIG;
	}
	if (txn.buf) {
		printk(KERN_WARNING "%s/%d: Error data exists!\n",
		       __func__, __LINE__);
		txn_drop();
	}
	txn.buf = kc_vmalloc_gfp(size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
	if (!txn.buf) {
		printk(KERN_ERR "ERROR:%s/%d: failed to allocate file_data buf\n",
		       __func__, __LINE__);
		txn_drop();
		return -EINVAL;
	}
	txn.type = PROCX_BULK_BEGIN;
	txn.data_size = (s32)size;
	txn.magic = magic;
	txn.slot = get_unaligned((const u32 *)(data + 4));
	txn.size_word = size;
	txn.crc = get_unaligned((const u32 *)(data + 12));
	txn.received = 0;

	rest = len - XR_TXN_HDR_SIZE;
	if (rest > 0) {
		if (rest > txn_room()) {
			printk(KERN_ERR "ERROR:%s/%d: no enough memories, remain=%d, data_len=%d\n",
			       __func__, __LINE__, txn_room(), rest);
			txn_drop();
			return -ENOMEM;
		}
		txn_append(data + XR_TXN_HDR_SIZE, rest);
	}
	return len;

bad_header:
	printk(KERN_ERR "ERROR:%s/%d: invalid header format\n",
	       __func__, __LINE__);
	return -EINVAL;
}

static int _bulk_data(const char *data, int len)
{
	if (!txn.buf)
		return -EINVAL;
	txn.type = PROCX_BULK_DATA;
	if (len < 0 || len > txn_room()) {
		printk(KERN_ERR "ERROR:%s/%d: no enough memories, remain=%d, data_len=%d\n",
		       __func__, __LINE__, txn_room(), len);
		txn_drop();
		return -ENOMEM;
	}
	if (len)
		txn_append(data, len);
	return len;
}

static int _bulk_commit(const char *data, int len)
{
	int ret;

	if (!txn.buf)
		return -EINVAL;
	txn.type = PROCX_BULK_COMMIT;
	if (len < 0 || len > txn_room()) {
		printk(KERN_ERR "ERROR:%s/%d: exceeds pre-allocated size , remain=%d, data_len=%d\n",
		       __func__, __LINE__, txn_room(), len);
		txn_drop();
		return -ENOMEM;
	}
	if (len)
		txn_append(data, len);
	if (txn.received != txn.data_size) {
		printk(KERN_ERR "ERROR:%s/%d: data_len not matches data_size\n",
		       __func__, __LINE__);
		txn_drop();
		return -EINVAL;
	}
	ret = xrs_load_mem(txn.buf, txn.data_size);
	if (ret) {
		printk(KERN_ERR "ERROR:%s/%d: failed to load db\n",
		       __func__, __LINE__);
		txn_drop();
		return -EINVAL;
	}
	/* the buffer now belongs to the store */
	memset(&txn, 0, sizeof(txn));
	return len;
}

static int _bulk_write(int type, const char *data, int len)
{
	switch (type) {
	case PROCX_BULK_BEGIN:
		return _bulk_begin(data, len);
	case PROCX_BULK_DATA:
		return _bulk_data(data, len);
	case PROCX_BULK_COMMIT:
		return _bulk_commit(data, len);
	default:
		txn_drop();
		return -EINVAL;
	}
}

static int _xr_show(struct seq_file *m)
{
	struct xrs_info info;

	if (xrs_get_info(0, &info) == 0 && info.state == 1)
		seq_printf(m, "%d,%d,%d,%d,%llu\n", 0, info.state, info.flag,
			   info.size, (unsigned long long)info.version);
	else
		seq_printf(m, "%d,0,0,0,0\n", 0);
	return 0;
}

static const struct procx_desc xr_desc = {
	.name = "xr",
	.kind = PROCX_KIND_BULK,
	.bulk = _bulk_write,
	.show = _xr_show,
};

int proc_xr_init(void)
{
	return procx_register(&xr_desc, NULL);
}

void proc_xr_release(void)
{
	procx_unregister(xr_desc.name);
	/* no handler runs any more: a transfer left open is dropped */
	txn_drop();
}

/* ---- command file --------------------------------------------------------- */

static int _cmd_on(char *arg, int len)
{
	pktor_start();
	return 0;
}

static int _cmd_off(char *arg, int len)
{
	pktor_stop();
	return 0;
}

/* "clean" or "clean N": the slot number is not needed, pktor has one. */
static int _cmd_clean(char *arg, int len)
{
	return xrs_unload_mem();
}

static int _cmd_log(char *arg, int len)
{
	return vtx_log_cmd(&_vtx_log_, arg, len);
}

static const struct procx_cmd pktor_cmds[] = {
	{ "on", _cmd_on },
	{ "off", _cmd_off },
	{ "clean", _cmd_clean },
	{ "log", _cmd_log },
	{ NULL, NULL },
};

static int _pktor_show(struct seq_file *m)
{
	return 0;
}

static const struct procx_desc pktor_desc = {
	.name = "pktor",
	.kind = PROCX_KIND_CMD,
	.cmds = pktor_cmds,
	.show = _pktor_show,
};

int proc_pktor_init(void)
{
	return procx_register(&pktor_desc, NULL);
}

void proc_pktor_release(void)
{
	procx_unregister(pktor_desc.name);
}
