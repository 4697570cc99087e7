// The user-agent parser over a regular-expression database in the layout of
// regexes.yaml (lists "user_agent_parsers", "os_parsers" and
// "device_parsers"). One process-wide parser is built from the database
// embedded in the program; a loaded parser is only read, so parses may run
// on any thread.
#ifndef DEXA_HELPER_UA_PARSER_H
#define DEXA_HELPER_UA_PARSER_H

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

#include <cjson/cJSON.h>

// The twelve result fields, in this order.
enum ua_field {
  UA_FAMILY, UA_MAJOR, UA_MINOR, UA_PATCH,
  OS_FAMILY, OS_MAJOR, OS_MINOR, OS_PATCH, OS_PATCH_MINOR,
  DEV_FAMILY, DEV_BRAND, DEV_MODEL,
  UA_FIELDS
};

struct ua_result {
  std::array<std::string, UA_FIELDS> f;
};

struct ua_parser;

ua_result *ua_result_new();
void ua_result_clear(ua_result *r);
void ua_result_free(ua_result *r);

ua_parser *ua_parser_new();
void ua_parser_free(ua_parser *p);
// Reads a regexes.yaml text. 1, or 0 when the YAML reader cannot start; a
// YAML error keeps the entries read so far.
int ua_parser_load_string(ua_parser *p, const char *yaml, size_t len);
int ua_parser_load_file(ua_parser *p, FILE *f);
// Number of entries in the user-agent, OS and device lists.
size_t ua_parser_count(const ua_parser *p, int list);
// Number of lists (0..3) in which an expression matched; r is filled when
// above 0.
int ua_parser_parse(const ua_parser *p, ua_result *r, const char *text);
// The same, trying every expression in order without the prefilter: the
// plain definition the fast path must agree with (tests compare the two).
int ua_parser_parse_plain(const ua_parser *p, ua_result *r, const char *text);

// The embedded database.
extern const char ua_regexes_yaml[];
size_t ua_regexes_yaml_len();

int ua_global_init();
void ua_global_free();
// {"ua":{family,major,minor,patch},"os":{family,major,minor,patch,patchMinor},
//  "dev":{family,brand,model},"uastr":text}, or null for a null or empty
// text, a text no list matches, or no memory.
cJSON *ua_global_parse_json(const char *text);
// The same with a given parser.
cJSON *ua_parse_json(const ua_parser *p, const char *text);

// The version of an "os" object of that result as text: family (as the
// caller took it from the object) followed by " major" and ".minor",
// ".patch", ".patchMinor", each only while the earlier ones are there.
std::string ua_os_version_text(const cJSON *os, const std::string &family);

#endif
