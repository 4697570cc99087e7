/* SPDX-License-Identifier: GPL-2.0 */
#ifndef KEEL_INTERNAL_H
#define KEEL_INTERNAL_H

#include <linux/rcupdate.h>
#include "keel_api.h"

enum keel_reg_kind { KEEL_REG_XAPP, KEEL_REG_XDN, KEEL_REG_LOG, KEEL_REG_N };

/* Registered tables; read under rcu_read_lock(). */
extern const struct keel_xapp_ops __rcu *keel_xapp;
extern const struct keel_xdn_ops __rcu *keel_xdn;
extern const struct keel_log_ops __rcu *keel_log;

/* Test control: register calls of a kind fail while set; state. */
void keel_reg_fail(enum keel_reg_kind kind, bool fail);
bool keel_reg_active(enum keel_reg_kind kind);

__printf(1, 2) void keel_journal_add(const char *fmt, ...);
/*
 * A write to a /proc/keel file (keel_main.c): 1 to KEEL_WRITE_MAX bytes,
 * copied with a NUL behind them and journaled as "<name> <text>"; kfree()
 * it. An error pointer: -EINVAL for an empty or larger write, -ENOMEM,
 * -EFAULT.
 */
#define KEEL_WRITE_MAX 4096
char *keel_write_text(const char *name, const char __user *buf, size_t count);
int keel_drive_init(struct proc_dir_entry *root);
int keel_feature_init(struct proc_dir_entry *root);
void keel_feature_exit(void);
void keel_drive_exit(void);
/* /proc/keel_test/bench (keel_bench.c); removed with the folder */
int keel_bench_init(struct proc_dir_entry *root);
/* answers on the message bus (keel_bus.c); after keel_drive_init */
int keel_bus_init(void);
void keel_bus_exit(void);

#endif
