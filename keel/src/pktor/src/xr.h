/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Rule interpreter of the payload inspection: the rule file keel.xr, the
 * per-packet scan with its protocol heuristics, and the token
 * search.  Plain C without kernel calls; see xr_port.h.
 */
#ifndef XR_H
#define XR_H

#include "xr_format.h"
#include "xr_heur.h"
#include "xr_bm.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * How the interpreter reads the keel core's connection and packet records:
 * each getter fills a view of the record and returns 0, or returns non-zero
 * when the record cannot be read (the scan then does nothing).  Without
 * registered getters the record pointers are taken to be views themselves.
 */
struct xr_record_ops {
	int (*conn)(void *conn, struct xr_conn_view *out);
	int (*pkt)(void *pkt, struct xr_pkt_view *out);
};

void xr_registerRecordOps(const struct xr_record_ops *ops);

/* ---- interpreter ------------------------------------------------------ */

int xr_init(void);
void xr_release(void);
int xr_registerCb(u32 slot, xr_ext_cb fn);

/* Checks a whole rule file: 0 when it is well formed, -EINVAL otherwise. */
int xr_validate(const u8 *data, u32 size);
/* Validates data (which the caller keeps owning) and fills a rule-set
 * record over it, with its prefilter when one pays; 0, or -EINVAL and the
 * record untouched.  xr_rules_release frees what the record holds besides
 * the data. */
int xr_rules_init(XR_RULES *rules, u8 *data, u32 size);
void xr_rules_release(XR_RULES *rules);
/* Stand-alone loader: copies and validates the file into a new rule set.
 * On failure returns NULL and, when err is given, -EINVAL or -ENOMEM. */
XR_RULES *xr_load(const void *data, u32 size, int *err);
void xr_free(XR_RULES *rules);

/* Status values of a rule file. */
u8 xr_file_flag(const XR_RULES *rules);
u64 xr_file_version(const XR_RULES *rules);

void xr_scan(const XR_RULES *rules, int mode, void *conn, void *pkt,
	     xr_match_cb callback, void *user);

/* The work of one scan (see struct xr_ctx): rules entered and instructions
 * run, and the prefilter's own work. */
struct xr_scan_work {
	u64 steps;
	u64 index;
};

/* xr_scan, reporting its work into *work when work is given. */
void xr_scan_counted(const XR_RULES *rules, int mode, void *conn, void *pkt,
		     xr_match_cb callback, void *user, struct xr_scan_work *work);

#ifdef __cplusplus
}
#endif

#endif /* XR_H */
