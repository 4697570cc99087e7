/* SPDX-License-Identifier: GPL-2.0 */
/* user-space shim: see kshim.h */
#include "../kshim.h"
