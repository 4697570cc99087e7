/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the user-space builds of flowlogk put in place of the kernel's job
 * queue and netlink sender: a queued job runs at once (send, then free), as
 * the worker would run it; each record the sender is handed is kept.
 */
#ifndef FLOWLOGK_ENV_H
#define FLOWLOGK_ENV_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* the record last handed to the sender (a copy), and how many were */
extern u8 *flenv_record;
extern u32 flenv_record_len;
extern int flenv_sent;
/* set: the queue refuses the next jobs (as when it is full) */
extern int flenv_queue_full;

/* forgets the kept record and the counters */
void flenv_reset(void);

#ifdef __cplusplus
}
#endif
#endif
