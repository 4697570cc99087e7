// Module conn: the keel core's connection table over the message bus, one
// text line per connection instead of the JSON result.
#ifndef KEELCTL_MODULES_CONN_H
#define KEELCTL_MODULES_CONN_H

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct vbus_msg;

// The lines of a connection-list reply (each with its newline): records of
// family 4 or 6, when the status is 0 and the declared data length is a
// positive multiple of 64; only records wholly received are used.
std::vector<std::string> conn_lines(const uint8_t *reply, size_t len);

// Prints the lines of a reply on standard output.
void conn_on_reply(const struct vbus_msg *msg);

int conn_list(int argc, char **argv, cJSON **out);

int mod_conn_main(int argc, char **argv, cJSON **out);

#endif
