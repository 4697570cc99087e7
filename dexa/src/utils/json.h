// Null-safe accessors on cJSON objects with the daemon's absent-number
// convention: a number getter answers JSON_NUM_ABSENT (INT_MIN) when the
// member is missing, not a number, not representable as an int, or an
// argument is null. Member names are looked up ignoring case.
#ifndef DEXA_UTILS_JSON_H
#define DEXA_UTILS_JSON_H

#include <climits>
#include <cstdio>

#include <cjson/cJSON.h>

constexpr int JSON_NUM_ABSENT = INT_MIN;

cJSON *json_get_item(const cJSON *obj, const char *key);
const char *json_get_str(const cJSON *obj, const char *key);
int json_get_num(const cJSON *obj, const char *key);
const char *json_array_get_str(const cJSON *obj, const char *key, int index);
int json_array_get_num(const cJSON *obj, const char *key, int index);

int json_set_str(cJSON *obj, const char *key, const char *text);
int json_set_num(cJSON *obj, const char *key, double number);
// On success obj owns item; on failure (-1) the caller still does.
int json_set_item(cJSON *obj, const char *key, cJSON *item);

int json_array_add_unique_str(cJSON *obj, const char *key, const char *text, int check);
int json_array_add_unique_num(cJSON *obj, const char *key, int number, int check);
int json_array_push_front_str(cJSON *obj, const char *key, const char *text, int dedupe);
int json_array_push_front_num(cJSON *obj, const char *key, int number, int dedupe);

// Prints value (formatted or not) and a newline to out (null: stdout).
void json_print_file(const cJSON *value, int formatted, FILE *out);

#endif
