// The neighbour provider: the router's table of address-to-MAC pairs, filled
// by the framework's neighbour tool varp (in fs:bin) once a minute over all
// IPv4 prefixes of the interface list and all known IPv6 addresses, and on
// demand for one address. It answers which MAC an address has.
#ifndef DEXA_DATA_PROVIDER_NEIGH_DP_H
#define DEXA_DATA_PROVIDER_NEIGH_DP_H

#include <cstdint>
#include <cstdio>
#include <ctime>

struct neigh_entry {
  char ifname[16];
  int32_t family;  // 2 IPv4, 10 IPv6
  uint8_t address[16];
  uint8_t mac[6];
  time_t time;
};

// At most this many entries per family; lines for new addresses beyond it
// are dropped.
constexpr int NEIGH_MAX_ENTRIES = 8192;
// The tool's time limit in seconds.
constexpr int NEIGH_TOOL_TIMEOUT = 5;
// A look-up in mode 1 runs the tool for a missing address at most once in
// NEIGH_RETRY_S seconds (NEIGH_ASKED_MAX addresses remembered), and all
// such look-ups together at most NEIGH_ASK_BURST times in NEIGH_ASK_WINDOW_S
// seconds; beyond that they answer from the table, so that senders of many
// addresses cannot hold their callers (the routine thread among them) in
// one tool run after another.
constexpr int NEIGH_RETRY_S = 60;
constexpr size_t NEIGH_ASKED_MAX = 1024;
constexpr int NEIGH_ASK_BURST = 4;
constexpr int NEIGH_ASK_WINDOW_S = 10;

int neighdp_init();
void neighdp_deinit();
void _neighdp_refresh_routine_fn(void *arg);
// Reads the tool's output to its end and stores every usable line.
int _neighdp_parse_line(FILE *out);
// mode 0: the table only; 1: the table, then the tool for a missing address
// (within the limits above); 2: always the tool. 0 with the MAC, or -1.
int neighdp_lookup_mac(int family, const uint8_t *addr, uint8_t mac[6], int mode);
int neighdp_refresh_addr(int family, const uint8_t *addr, uint8_t mac[6]);
// Whether a look-up in mode 1 of the address would run the tool now: the
// table lacks it and the limits above allow a run (nothing is counted).
bool neighdp_would_ask(int family, const uint8_t *addr);
// Marks the calling thread as one that never runs the tool (the control
// server's listener, which serves every client in turn: a run lasts up to
// NEIGH_TOOL_TIMEOUT seconds): on it every look-up answers from the table
// alone and neighdp_refresh_addr runs nothing. Its look-ups that need the
// tool go to the control server's look-up worker (ctrl/lookups.cpp).
void neighdp_set_thread_no_tool(bool on);
// Whether the table holds an entry (either family) with this MAC.
bool neighdp_has_mac(const uint8_t mac[6]);
// Text forms: family 4 or 6 (2 and 10 are taken too), MAC text out (18 bytes).
int neighdp_lookup_mac_str(int family, const char *addr, char out[18], int mode);
int neighdp_refresh_addr_str(int family, const char *addr, char out[18]);
void neighdp_dump(FILE *out);
// Number of entries of a family (2 or 10).
int neighdp_count(int family);
// Tool runs started since the start (all kinds).
unsigned neighdp_tool_runs();
// Forgets the addresses asked and the runs counted against the limits
// (tests).
void neighdp_reset_limits();

#endif
