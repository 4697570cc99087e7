// The address-identification tool provider: runs the framework's tool
// (hostor:path) for the LAN prefixes on its period (at most
// HOSTOR_RUNS_PER_PASS a pass, on a thread of its own), decodes the tool's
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

// Runs of the tool one pass of the routine hands on at most. A router has a
// handful of LAN prefixes, scanned whole every pass; a longer list is
// scanned over as many passes as it takes.
constexpr int HOSTOR_RUNS_PER_PASS = 4;

int hostordp_init();
// Unregisters the routine and ends the scan thread (after the run under
// way, which ends at its time limit at the latest).
void hostordp_deinit();
// One pass: hands the next entries of the round over the LAN list to the
// scan thread (see hostor_dp.cpp) and returns.
void _hostor_sync_routine_fn(void *arg);

// What the scans have done since the start (for tests).
struct hostor_scan_stats {
  unsigned long passes;         // passes of the routine
  unsigned long passes_waited;  // of them, passes that found the runs of
                                // the last one still under way
  unsigned long runs;           // runs of the tool begun
  unsigned long batches_done;   // passes' runs finished
};
hostor_scan_stats hostordp_scan_stats();
// Waits until the runs handed on are done: true, or false after
// timeout_ms (for tests).
bool hostordp_wait_idle(int timeout_ms);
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
