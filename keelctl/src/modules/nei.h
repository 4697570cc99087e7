// Module nei: the network experience figures of the keel core
// (qoe_optimization).
#ifndef KEELCTL_MODULES_NEI_H
#define KEELCTL_MODULES_NEI_H

#include <cjson/cJSON.h>

#include <optional>
#include <string>

// The nei get document from qoe_optimization (absent when unreadable);
// null when it cannot be built.
cJSON *nei_reading(const std::optional<std::string> &text);

int nei_get(int argc, char **argv, cJSON **out);

int mod_nei_main(int argc, char **argv, cJSON **out);

#endif
