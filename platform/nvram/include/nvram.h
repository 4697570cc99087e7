/*
 * The router's settings store (stand-in).
 *
 * Every node (network namespace made by tools/nsrun) is its own router: live
 * values are kept under /tmp/.nvram, committed values under /jffs/.nvram, so
 * a simulated reboot (clearing /tmp) keeps only what was committed. Calls are
 * safe from any number of threads and processes; a value set by one process
 * is seen at once by every other process of the node.
 */
#ifndef PLATFORM_NVRAM_H
#define PLATFORM_NVRAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The value of a key, or NULL when it is unset. The text stays valid for the
 * life of the process, whatever other threads write meanwhile. */
char *nvram_get(const char *name);
/* The value read as a decimal integer; 0 when unset or not a number. */
int nvram_get_int(const char *name);
/* Sets a key. 0 on success; -1 (errno EINVAL) for a name that is empty or
 * holds '=', a newline or a NUL, or a value holding a newline. */
int nvram_set(const char *name, const char *value);
int nvram_set_int(const char *name, int value);
/* Removes a key; afterwards nvram_get yields NULL. 0 on success. */
int nvram_unset(const char *name);
/* Makes the current values survive a reboot of the node. 0 on success. */
int nvram_commit(void);
/* The factory default of a key, or NULL when it has none. */
char *nvram_default_get(const char *name);
/* 1 when the value, taken as blank-separated words, contains word. */
int nvram_contains_word(const char *name, const char *word);

/* One row of the factory defaults; the table ends with a NULL name. */
struct nvram_tuple {
	const char *name;
	const char *value;
	unsigned long flag; /* NVRAM_FLAG_ENCODED: the value is stored encoded */
};
#define NVRAM_FLAG_ENCODED 1UL
extern struct nvram_tuple router_defaults[];

/* Encode and decode the value of an encoded key. pw_enc writes a NUL-ended
 * text of at most NVRAM_ENC_MAXLEN bytes into out; pw_dec writes at most
 * size bytes including the NUL. Both return 0 on success, -1 on failure. */
#define NVRAM_ENC_MAXLEN 4096
int pw_enc(const char *plain, char *out, int flag);
int pw_dec(const char *encoded, char *out, int size, int flag);

#ifdef __cplusplus
}
#endif
#endif
