/*
 * The mesh utility library (stand-in).
 *
 * Per node (network namespace made by tools/nsrun) it keeps:
 *   /tmp/.trel/support_mode  the support mask getTrelSupportMode() answers, as
 *                            decimal or 0x-prefixed text (tests write it);
 *                            absent or unreadable: TREL_SUPPORT_DEFAULT
 *   /tmp/.trel/calls         one line per call that changes the library's
 *                            state ("set_cost 3", "set_group <g>",
 *                            "set_peermac <mac>", "set_debug 1"), appended
 */
#ifndef PLATFORM_TREL_H
#define PLATFORM_TREL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the support mask. */
#define TREL_SUPPORT_CAP 0x1 /* this router may be a mesh master */
#define TREL_SUPPORT_RE 0x2  /* this router may be a mesh node */
#define TREL_SUPPORT_DEFAULT (TREL_SUPPORT_CAP | TREL_SUPPORT_RE)

#define TREL_STATE_DIR "/tmp/.trel"
#define TREL_SUPPORT_FILE TREL_STATE_DIR "/support_mode"
#define TREL_CALLS_FILE TREL_STATE_DIR "/calls"

int getTrelSupportMode(void);
/* The node's cost to the master. 0 on success, -1 when it was not recorded. */
int trel_set_cost(int cost);
/* The onboarding group; text without a newline. 0 or -1. */
int trel_set_group(const char *group);
/* The MAC text of a node being onboarded over Ethernet. 0 or -1. */
int trel_set_peermac(const char *mac);
/* Switches the library's debug output on (non-zero) or off. */
void trel_utils_set_debug(int on);

#ifdef __cplusplus
}
#endif
#endif
