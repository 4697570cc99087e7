// The user-agent database, embedded from the file named by UA_REGEXES_FILE
// at build time, followed by a NUL byte.
#include <cstddef>

#define UA_STR2(x) #x
#define UA_STR(x) UA_STR2(x)

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global ua_regexes_yaml\n"
        "ua_regexes_yaml:\n"
        ".incbin \"" UA_STR(UA_REGEXES_FILE) "\"\n"
        ".global ua_regexes_yaml_end\n"
        "ua_regexes_yaml_end:\n"
        ".byte 0\n"
        ".previous\n");

extern "C" const char ua_regexes_yaml_end[];
#include "helper/ua_parser.h"

size_t ua_regexes_yaml_len() { return static_cast<size_t>(ua_regexes_yaml_end - ua_regexes_yaml); }
