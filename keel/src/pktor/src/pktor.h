/* SPDX-License-Identifier: GPL-2.0 */
/*
 * pktor: payload inspection for the keel core.  Internal interfaces between
 * the module's parts: the rule store (store.c), the payload operations
 * (scan.c), the rule-file transfer (transfer.c), the /proc files
 * (proc_pktor.c) and the module itself (main.c).
 */
#ifndef PKTOR_H
#define PKTOR_H

#include <linux/types.h>
#include "vtools.h"
#include "keel_api.h"
#include "xr.h"

/* Magic of a rule-file transfer header, and the same with its bytes swapped. */
#define XR_TXN_MAGIC		0x503F6EB7u
#define XR_TXN_MAGIC_SWAPPED	0xB76E3F50u
#define XR_TXN_HDR_SIZE		16

/*
 * Largest rule file a transfer may announce.  The buffer is allocated from
 * the header's size before any data arrives, so the size is checked first.
 */
#define XR_TXN_MAX_SIZE		(8u << 20)

/* Results of xrs_load_mem. */
#define XRS_ERR_MAGIC		(-1)
#define XRS_ERR_NOMEM		(-2)
#define XRS_ERR_FORMAT		(-3)
#define XRS_ERR_EXISTS		(-5)

struct xrs_info {
	s32 state;
	u8 flag;
	s32 size;
	u64 version;
};

#ifdef __KERNEL__
extern struct vtx_log_desc _vtx_log_;
#else
/* the bulk steps as vtools numbers them (its kernel part is not here) */
#define PROCX_BULK_BEGIN	2
#define PROCX_BULK_DATA		4
#define PROCX_BULK_COMMIT	8
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* rule store */
int xrs_load_mem(u8 *data, s32 size);
int xrs_unload_mem(void);
int xrs_available(void);
XR_RULES *xrs_get(void);
void xrs_put(void);
int xrs_get_info(int slot, struct xrs_info *out);
void xrs_init(void);
void xrs_release(void);

/* module operations */
void pktor_start(void);
void pktor_stop(void);
void pktor_scan(struct keel_conn *conn, struct keel_pkt *pkt,
		xr_match_cb callback, void *user);
int pktor_getHostname(void *ctx, const char **out, int *out_len);
int pktor_getUserAgent(void *ctx, const char **out, int *out_len);
int pktor_getSni(void *ctx, const char **out, int *out_len);
int pktor_isAppData(u32 kind, const u8 *payload, int len);
int pktor_checkExceptions(struct keel_conn *conn, struct keel_pkt *pkt);
int pktor_isSTUN(struct keel_conn *conn);
void pktor_plug_scan(struct keel_conn *conn, struct keel_pkt *pkt,
		     keel_match_cb cb, void *user);
void pktor_records_init(void);

/* the rule-file transfer: a vtools bulk step (PROCX_BULK_*), or any other
 * type to drop the open transfer */
int pktor_txn_write(int type, const char *data, int len);
void pktor_txn_drop(void);

/* /proc files */
int proc_xr_init(void);
void proc_xr_release(void);
int proc_pktor_init(void);
void proc_pktor_release(void);

#ifdef __cplusplus
}
#endif

#endif /* PKTOR_H */
