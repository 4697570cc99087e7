// SPDX-License-Identifier: GPL-2.0
/*
 * The transfer of a rule file through /proc/vtx/xr.  vtools hands the first
 * write of an open as the begin step, later writes as data and the close
 * as the commit; it serialises them, so one transfer is open at a time.
 * The begin carries the 16-byte header: magic, slot (pktor has one and
 * ignores it), data size and checksum (not checked here: the file is
 * checked as a whole when it is loaded), all in host byte order.
 */
#include "pktor_port.h"
#include "pktor.h"

/* The rule-file transfer in progress. */
static struct {
	int type;		/* last bulk type seen */
	s32 data_size;		/* announced by the header */
	u32 magic, slot, size_word, crc;	/* the header as received */
	s32 received;
	u8 *buf;		/* data_size bytes, zeroed; NULL: none open */
} txn;

void pktor_txn_drop(void)
{
	if (txn.buf)
		vfree(txn.buf);
	memset(&txn, 0, sizeof(txn));
}

/* A header word: host byte order, at any alignment. */
static u32 txn_word(const char *data, int off)
{
	u32 w;

	memcpy(&w, data + off, sizeof(w));
	return w;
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
	magic = txn_word(data, 0);
	size = txn_word(data, 8);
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
		pktor_txn_drop();
	}
	txn.buf = pktor_vzalloc(size);
	if (!txn.buf) {
		printk(KERN_ERR "ERROR:%s/%d: failed to allocate file_data buf\n",
		       __func__, __LINE__);
		pktor_txn_drop();
		return -EINVAL;
	}
	txn.type = PROCX_BULK_BEGIN;
	txn.data_size = (s32)size;
	txn.magic = magic;
	txn.slot = txn_word(data, 4);
	txn.size_word = size;
	txn.crc = txn_word(data, 12);
	txn.received = 0;

	rest = len - XR_TXN_HDR_SIZE;
	if (rest > 0) {
		if (rest > txn_room()) {
			printk(KERN_ERR "ERROR:%s/%d: no enough memories, remain=%d, data_len=%d\n",
			       __func__, __LINE__, txn_room(), rest);
			pktor_txn_drop();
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
	if (!txn.buf || (!data && len))
		return -EINVAL;
	txn.type = PROCX_BULK_DATA;
	if (len < 0 || len > txn_room()) {
		printk(KERN_ERR "ERROR:%s/%d: no enough memories, remain=%d, data_len=%d\n",
		       __func__, __LINE__, txn_room(), len);
		pktor_txn_drop();
		return -ENOMEM;
	}
	if (len)
		txn_append(data, len);
	return len;
}

static int _bulk_commit(const char *data, int len)
{
	int ret;

	if (!txn.buf || (!data && len))
		return -EINVAL;
	txn.type = PROCX_BULK_COMMIT;
	if (len < 0 || len > txn_room()) {
		printk(KERN_ERR "ERROR:%s/%d: exceeds pre-allocated size , remain=%d, data_len=%d\n",
		       __func__, __LINE__, txn_room(), len);
		pktor_txn_drop();
		return -ENOMEM;
	}
	if (len)
		txn_append(data, len);
	if (txn.received != txn.data_size) {
		printk(KERN_ERR "ERROR:%s/%d: data_len not matches data_size\n",
		       __func__, __LINE__);
		pktor_txn_drop();
		return -EINVAL;
	}
	ret = xrs_load_mem(txn.buf, txn.data_size);
	if (ret) {
		printk(KERN_ERR "ERROR:%s/%d: failed to load db\n",
		       __func__, __LINE__);
		pktor_txn_drop();
		return -EINVAL;
	}
	/* the buffer now belongs to the store */
	memset(&txn, 0, sizeof(txn));
	return len;
}

int pktor_txn_write(int type, const char *data, int len)
{
	switch (type) {
	case PROCX_BULK_BEGIN:
		return _bulk_begin(data, len);
	case PROCX_BULK_DATA:
		return _bulk_data(data, len);
	case PROCX_BULK_COMMIT:
		return _bulk_commit(data, len);
	default:
		pktor_txn_drop();
		return -EINVAL;
	}
}
