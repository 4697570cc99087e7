/* SPDX-License-Identifier: GPL-2.0 */
#ifndef HOSTOR_PROC_H
#define HOSTOR_PROC_H

/* Registers /proc/vtx/hostor and returns the result, with 0 for success. */
int proc_hostor_init(void);
void proc_hostor_release(void);
int proc_xdb_init(void);
void proc_xdb_release(void);

#endif /* HOSTOR_PROC_H */
