// Parses one user-agent text per line of standard input with the embedded
// database and prints one line each: the JSON object, or "null".
#include <cstdio>
#include <iostream>
#include <string>

#include "helper/ua_parser.h"

int main() {
  if (ua_global_init() != 0) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    cJSON *obj = ua_global_parse_json(line.c_str());
    char *text = obj ? cJSON_PrintUnformatted(obj) : nullptr;
    printf("%s\n", text ? text : "null");
    cJSON_free(text);
    cJSON_Delete(obj);
  }
  ua_global_free();
  return 0;
}
