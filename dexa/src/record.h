// Record mode (-R): every imported observation document is saved as a JSON
// file under <tmp>/dexa_record, and a shell script is written beside them
// that feeds the same documents and connect/disconnect events back into a
// fresh daemon through dexactl, in the same order. Without -R (record_init
// not called) every operation does nothing.
#ifndef DEXA_RECORD_H
#define DEXA_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <cjson/cJSON.h>

// Record types: the index the callers pass and the name in file names and
// commands ("<name>import").
constexpr int RECORD_DHCP = 0;
constexpr int RECORD_HOSTOR = 1;
constexpr int RECORD_UA = 2;
constexpr int RECORD_MNL = 3;
constexpr int RECORD_TYPES = 4;
extern const char *const record_types[RECORD_TYPES];

// Events.
constexpr int RECORD_EV_CONNECT = 0;
constexpr int RECORD_EV_DISCONNECT = 1;
constexpr int RECORD_EVENTS = 2;
extern const char *const record_events[RECORD_EVENTS];

// Opens the replay script <tmp>/dexa_record/dexdb_<start>.record.sh. Does
// nothing when it is open already or the tmp folder is empty; record mode
// stays off when the folder or the script cannot be made.
void record_init();
// Saves the document and appends its import block. The caller keeps doc.
void record_import(int type, const cJSON *doc);
// Appends the event block; each address goes in as an option only when it
// is a valid text of its kind.
void record_event(int event, const char *mac, const char *ip, const char *ip6);
// Appends the end line and closes the script.
void record_end();

// The script's path while it is open, else "".
std::string record_script_path();

// The word quoted for the shell: in single quotes, a single quote written
// as '\''. Whatever the text holds, the shell reads it back as that text.
std::string shell_quote(const std::string &word);

// The 32-bit hash that keeps documents of one second apart in file names.
uint32_t record_hash(const char *data, size_t len);

#endif
