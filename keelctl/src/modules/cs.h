// Module cs: the cloud service of keel_service (over its socket) and of the
// keel core (fc_ctrl).
#ifndef KEELCTL_MODULES_CS_H
#define KEELCTL_MODULES_CS_H

#include <cjson/cJSON.h>

#include <optional>
#include <string>

// The request text for a method word: {"v":1,"method":"<word>-cs"}.
std::string cs_request_text(const char *word);
// "s" of cs get from keel_service's reply (absent: no reply): 1 when its
// "result"."enabled" is there and not 0, else 0.
int cs_reply_enabled(const std::optional<std::string> &reply);

// keel_service first, then the core; keel on --cs runs this too. 0.
int cs_enable(const char *socket);
// The core first, then keel_service. 0.
int cs_disable(const char *socket);

int cs_on(int argc, char **argv, cJSON **out);
int cs_off(int argc, char **argv, cJSON **out);
int cs_get(int argc, char **argv, cJSON **out);

int mod_cs_main(int argc, char **argv, cJSON **out);

#endif
