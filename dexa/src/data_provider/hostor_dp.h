// The address-identification tool provider: runs the framework's tool
// (hostor:path) for every LAN prefix on its period, decodes the tool's
// output (base64 of the document scrambled with the keyed stream) into a
// hostor_output document {"gns": [...], "srvs": [...]} and turns each
// finding into a nic_record for the client store.
#ifndef DEXA_DATA_PROVIDER_HOSTOR_DP_H
#define DEXA_DATA_PROVIDER_HOSTOR_DP_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <cjson/cJSON.h>

// The tool's output is read up to this size; a longer output is refused.
constexpr size_t HOSTOR_OUTPUT_MAX = 4u * 1024u * 1024u;
// The tool's time limit when hostor:exec_timeout is not set.
constexpr int HOSTOR_EXEC_TIMEOUT_DEFAULT = 60;
// Findings of one document at most ("gns" and "srvs" each).
constexpr int HOSTOR_FINDINGS_MAX = 4096;

int hostordp_init();
void hostordp_deinit();
void _hostor_sync_routine_fn(void *arg);
// Runs the tool for one prefix; the parsed document (free with
// cJSON_Delete), or null.
cJSON *hostordp_exec(const char *addr, int prefix_len);
// The document as the tool's output form, and back (null when it does not
// decode).
std::string hostordp_encode(const std::string &json);
cJSON *hostordp_decode(const char *text, size_t len);
int hostordp_import(const char *text);
void _parse_gns(const cJSON *gns);
void _parse_srvs(const cJSON *srvs);
int hostordp_check_ip(const char *addr);

#endif
