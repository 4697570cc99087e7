/*
 * Accessors on cJSON values. A container is an object or an array; a name
 * addresses an object member (exact case) or, when it is a decimal number
 * ("0", "12"), an array element by index. A NULL name addresses the
 * container itself for the getters.
 */
#ifndef VTOOLS_VJSON_H
#define VTOOLS_VJSON_H

#include <stdint.h>
#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value at name in container, or NULL (absent, NULL container, a
 * non-number name for an array, an index out of range). */
cJSON *json_getItem(const cJSON *container, const char *name);

/*
 * Puts item at name:
 * - object: replaces the member called name or adds it at the end; a NULL
 *   name is refused.
 * - array: a NULL name appends; a numeric name replaces that element, or
 *   appends when it equals the size; a larger index is refused.
 * On success the container owns item; on failure (-1) the caller still
 * does. 0 or -1.
 */
int json_setItem(cJSON *container, const char *name, cJSON *item);

/* The number at name, truncated toward zero, into *out. 0; -1 when absent,
 * not a number, not finite or outside int range. */
int json_getInteger(const cJSON *container, const char *name, int *out);
/* Sets (replaces or adds/appends as json_setItem) a number. 0 or -1. */
int json_setInteger(cJSON *container, const char *name, int value);

/* The text of the string at name (owned by the container), or NULL. */
const char *json_getString(const cJSON *container, const char *name);
/* Sets a copy of value as a string. 0, or -1 (also for a NULL value). */
int json_setString(cJSON *container, const char *name, const char *value);

/*
 * The unsigned 64-bit number at name into *out: a non-negative integral
 * number (exact up to 2^53, as cJSON keeps numbers as doubles), or a text of
 * decimal digits (exact over the whole range, also what json_setUint64
 * writes for values above 2^53). 0, or -1.
 */
int json_getUint64(const cJSON *container, const char *name, uint64_t *out);
/* Sets value: a JSON number, written with all its digits (exact for every
 * value). 0 or -1. */
int json_setUint64(cJSON *container, const char *name, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
