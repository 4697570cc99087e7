/*
 * The router's settings store (stand-in).
 *
 * Every node (network namespace made by tools/nsrun) is its own router: live
 * values are kept in /tmp/.nvram/values, committed values in
 * /jffs/.nvram/values, and every writer of the node holds /tmp/.nvram.lock.
 * A simulated reboot removes /tmp/.nvram (or all of /tmp): the next use
 * starts again from the committed values. Calls are safe from any number of
 * threads and processes; a value set by one process is seen at once by every
 * other process of the node. /tmp/.nvram/journal receives one line per call,
 * in order: "set <name>", "unset <name>", "commit" (names only, no values).
 * An unchanged store is read without a system call: every process maps the
 * node's change counter /tmp/.nvram.gen, which the calls below bump after
 * each change. Files changed by hand are seen once nvram_store_changed()
 * (or `nvram changed`) has been called.
 */
#ifndef PLATFORM_NVRAM_H
#define PLATFORM_NVRAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value of a key, or NULL when it is unset (or the name is not valid).
 * The text stays valid and unchanged for the life of the process, whatever
 * other threads write meanwhile; it is shared, so callers do not write to it. */
char *nvram_get(const char *name);
/* The value read as a decimal integer (leading blanks, a sign and the digits
 * that follow, clamped to the int range); 0 when unset or not a number. */
int nvram_get_int(const char *name);
/* Sets a key (a NULL value sets the empty text). 0 on success; -1 with errno
 * EINVAL for a name that is empty, longer than 255 bytes or holds '=' or a
 * newline, or a value longer than 1 MiB. Any other text is a valid value,
 * newlines included. Nothing else is changed when a call fails. */
int nvram_set(const char *name, const char *value);
int nvram_set_int(const char *name, int value);
/* Removes a key; afterwards nvram_get yields NULL. 0 on success (also when
 * the key was not set); -1 (EINVAL) for a bad name as above. */
int nvram_unset(const char *name);
/* Makes the current values survive a reboot of the node. 0 on success. */
int nvram_commit(void);
/* The factory default of a key, or NULL when it has none. */
char *nvram_default_get(const char *name);
/* 1 when the value, taken as blank-separated words, contains word. */
int nvram_contains_word(const char *name, const char *word);

/* Test controls of the stand-in (not on the router).
 * nvram_set_fail: the operations named in ops (words "get", "set", "unset",
 * "commit", separated by blanks or newlines) fail with errno EIO in every
 * process of the node until the next call; "" makes nothing fail. -1 with
 * EINVAL for another word. nvram_store_changed: tells every process of the
 * node that the store's files were changed by hand (a test removed
 * /tmp/.nvram to simulate a reboot): their next read looks at the files.
 * Both return 0 on success. */
int nvram_set_fail(const char *ops);
int nvram_store_changed(void);

/* One row of the factory defaults; the table ends with a NULL name. On the
 * router's 32-bit user space a row is 20 bytes with the 16-bit flag word in
 * bytes 14 and 15. Rows are written with NVRAM_DEFAULT(name, value) or
 * NVRAM_DEFAULT_ENCODED(name, value). */
struct nvram_tuple {
	const char *name;
	const char *value;
	uint32_t len;      /* unused, 0 */
	uint16_t reserved; /* unused, 0 */
	uint16_t flag;     /* NVRAM_FLAG_ENCODED: the value is stored encoded */
	struct nvram_tuple *next; /* unused, NULL */
};
#define NVRAM_FLAG_ENCODED 1
#define NVRAM_DEFAULT(n, v) { (n), (v), 0, 0, 0, 0 }
#define NVRAM_DEFAULT_ENCODED(n, v) { (n), (v), 0, 0, NVRAM_FLAG_ENCODED, 0 }
extern struct nvram_tuple router_defaults[];

/* Encode and decode the value of an encoded key: "enc:" and the text in
 * base64, a visible encoding, not a protection. The empty text encodes as
 * itself. pw_enc writes a NUL-ended text of at most NVRAM_ENC_MAXLEN bytes
 * into out (so plain texts up to 3066 bytes); pw_dec writes at most size
 * bytes including the NUL. Both return 0 on success and -1 on failure, and
 * leave the empty text in out on failure (a text pw_dec does not recognise,
 * such as a plain value, fails). flag is accepted and ignored. */
#define NVRAM_ENC_MAXLEN 4096
int pw_enc(const char *plain, char *out, int flag);
int pw_dec(const char *encoded, char *out, int size, int flag);

#ifdef __cplusplus
}
#endif
#endif
