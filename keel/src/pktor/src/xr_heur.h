/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Protocol heuristics of the payload scan (xr_heur.c): the fixed tests run
 * on every packet before the rule programs.
 */
#ifndef XR_HEUR_H
#define XR_HEUR_H

#include "xr_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the protocol heuristics of one packet on a built context. */
void xr_heuristics(struct xr_ctx *ctx);

/* Single payload tests of the heuristics, for the module's own checks of
 * handshakes and application data (each checks len itself). */
int xr_stun_tcp_framed(const u8 *p, s32 len);
int xr_stun_tcp_plain(const u8 *p, s32 len);
int xr_stun_udp(const u8 *p, s32 len);
int xr_sslv2_hello(const u8 *p, s32 len);

#ifdef __cplusplus
}
#endif

#endif /* XR_HEUR_H */
