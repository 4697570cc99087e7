/* SPDX-License-Identifier: GPL-2.0 */
/*
 * flowlogk - connection-log records from the keel core to the log daemon.
 *
 * The keel core calls the log hook with the fields of a connection event;
 * while forwarding is enabled the hook packs them into one VtxLog record and
 * queues it; a worker sends each record as one generic-netlink message of
 * the family "vtxlog_notify" to the port the log daemon wrote into
 * /proc/flowlogk/malnl_userpid.
 */
#ifndef FLOWLOGK_H
#define FLOWLOGK_H

#include <linux/types.h>
#include <linux/proc_fs.h>

/* ---- the environment record ---- */
#define ENV_F_ENABLED	0x01
struct env_record {
	u8 flags;
};
extern struct env_record g_env;

int Env_init(void);
void Env_release(void);

/* /proc/flowlogk/ctrl: the write and the read */
ssize_t Ctrl_write(char *buf, size_t len);
char *Ctrl_show(void);

/* ---- /proc/flowlogk files ---- */
enum malproc_kind {
	MALPROC_TEXT_RW = 0,	/* text read and write */
	MALPROC_TEXT_R,		/* text read */
	MALPROC_SEQ_R,		/* formatted read */
	MALPROC_SEQ_RW,		/* formatted read and write */
	MALPROC_RAW_R,		/* raw read */
	MALPROC_RAW_RW,		/* raw read and write */
	MALPROC_W,		/* write */
	MALPROC_COLLECT_W,	/* collecting write */
	MALPROC_SIZED_W,	/* pre-sized write */
	MALPROC_KIND_N
};

#define MALPROC_MAX_FILES 64

struct MalProc_desc {
	int slot;			/* set on registration */
	int kind;
	const char *name;
	/* formatted read: a kmalloc'd text, printed with "%s" and freed */
	char *(*show)(void);
	/* text and raw reads: a kmalloc'd buffer and its length */
	char *(*read)(size_t *len);
	/* writes: the data (NUL-terminated for plain writes) and its length;
	 * a negative errno refuses the write */
	ssize_t (*write)(char *buf, size_t len);
	/* pre-sized write: the size of the buffer to collect into */
	ssize_t (*size)(void);
};

int MalProc_init(void);
void MalProc_release(void);
int MalProc_register(struct MalProc_desc *desc);
void MalProc_unregister(struct MalProc_desc *desc);

/* ---- the generic-netlink family ---- */
#define VTXLOG_FAMILY_NAME	"vtxlog_notify"
#define VTXLOG_GROUP_NAME	"vtxlog_group"
#define VTXLOG_VERSION		1
#define VTXLOG_CMD_LOG		1
#define VTXLOG_ATTR_RECORD	1
#define VTXLOG_ATTR_MAX		1

int MalNl_init(void);
void MalNl_release(void);
int MalNl_send(const void *record, u32 length);

/* the reader's port and /proc/flowlogk/malnl_userpid */
u32 MalNl_port(void);
void MalNl_port_reset(void);
void MalNl_port_forget(u32 port);
char *MalNl_port_read(size_t *len);
ssize_t MalNl_port_write(char *buf, size_t len);

int Mal_init(void);
void Mal_release(void);

/* ---- helpers: the job queue and the record ---- */
int Helper_init(void);
void Helper_release(void);

int H_Nlk_init(void);
void H_Nlk_release(void);
void H_Nlk_send(void *data);
void H_Nlk_free(void *data);
int H_Nlk_sendLog(int level, u32 w1, u8 family, u8 b3, const u8 *mac,
		  const u8 *src, u16 sport, const u8 *dst, u16 dport,
		  u8 b9, u8 b10, u8 b11, u16 w12,
		  const char *text1, int len1, const char *text2, int len2);

int VtxLog_send(int level, u32 w1, u8 family, u8 b3, const u8 *mac,
		const u8 *src, u16 sport, const u8 *dst, u16 dport,
		u8 b9, u8 b10, u8 b11, u16 w12,
		const char *text1, int len1, const char *text2, int len2);

/* counters shown by /proc/flowlogk/stats */
struct flowlogk_stats {
	atomic_t sent;		/* messages the port took */
	atomic_t send_failed;	/* messages dropped by a failed send */
	atomic_t no_port;	/* records dropped for want of a reader */
	atomic_t too_long;	/* records over the size limit */
	atomic_t no_memory;	/* records lost to a failed allocation */
};
extern struct flowlogk_stats g_stats;

#endif /* FLOWLOGK_H */
