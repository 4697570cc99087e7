/* SPDX-License-Identifier: GPL-2.0 */
/* user-space shim: the C library includes the uapi header of this name
 * too, so it comes first; then the kernel names (see kshim.h) */
#include_next <linux/limits.h>
#include "../kshim.h"
