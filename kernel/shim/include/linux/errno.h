/* SPDX-License-Identifier: GPL-2.0 */
/* user-space shim: the uapi numbers plus the kernel-only ones */
#include_next <linux/errno.h>
#ifndef ENOTSUPP
#define ENOTSUPP 524
#endif
