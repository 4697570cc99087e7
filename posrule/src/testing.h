// Hooks for the unit tests; not part of the exported interface.
#ifndef POSRULE_TESTING_H
#define POSRULE_TESTING_H

// Reads the ARP table from another file (nullptr: the kernel's again).
void posrule_test_set_arp_path(const char *path) __attribute__((visibility("hidden")));

#endif

#ifndef POSRULE_TESTING_SLEEP
#define POSRULE_TESTING_SLEEP
// Replaces the 10 s sleep between connection attempts (nullptr: sleep again).
void posrule_test_set_retry_sleep(unsigned (*fn)(unsigned)) __attribute__((visibility("hidden")));
#endif

#ifndef POSRULE_TESTING_GNSS
#define POSRULE_TESTING_GNSS
// The GNSS daemon's control and output pipes at other paths (nullptr: the
// daemon's own again).
void posrule_test_set_gnss_pipes(const char *ctrl, const char *nmea) __attribute__((visibility("hidden")));
#endif
