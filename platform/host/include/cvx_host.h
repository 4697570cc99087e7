/*
 * The host daemon's services for loaded libraries (stand-in): the settings
 * store and the Wi-Fi driver calls, plus the controls tests use to prepare
 * and observe them.
 *
 * Settings live in memory. A host program may load them from a file of
 * "key=value" lines and have every commit written back to a file (written
 * to a temporary file and renamed, so a reader never sees half of it).
 *
 * The driver is simulated per interface name: stations with their RSSI,
 * integer iovars, the antenna gain, the current chanspec and the table of
 * maximum transmit powers. In swapped mode every integer the driver hands
 * back is in the other byte order, as some drivers answer.
 */
#ifndef PLATFORM_CVX_HOST_H
#define PLATFORM_CVX_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Settings store, as the router's store offers it. */
char *nvram_get(const char *name);
int nvram_set(const char *name, const char *value);
int nvram_unset(const char *name);
int nvram_commit(void);

void cvx_host_nvram_reset(void);
/* Loads "key=value" lines (others are skipped). 0, or -1 when unreadable. */
int cvx_host_nvram_load(const char *path);
/* Every successful commit rewrites this file with all keys, sorted. */
void cvx_host_nvram_set_commit_file(const char *path);
/* Makes nvram_set fail (errno EIO) after `ok_sets` more successful sets,
 * `failures` times (-1: from then on). ok_sets -1 turns the failure off. */
void cvx_host_nvram_fail_sets_after(int ok_sets, int failures);
/* Makes commits fail (non-zero) or succeed (0). A failing commit returns
 * the value when it is negative, else -1. */
void cvx_host_nvram_fail_commit(int fail);
int cvx_host_nvram_commit_count(void);
int cvx_host_nvram_set_count(void);

/* Wi-Fi driver calls. Return 0 on success, a negative value on failure. */
#define WLC_GET_MAGIC 0
#define WLC_GET_RSSI 127
#define WLC_GET_ASSOCLIST 159
#define WLC_IOCTL_MAGIC 0x14e46c77u
int wl_ioctl(const char *ifname, int cmd, void *buf, int len);
int wl_iovar_get(const char *ifname, const char *iovar, void *bufptr, int buflen);
int wl_iovar_getint(const char *ifname, const char *iovar, int *val);
int wl_iovar_getbuf(const char *ifname, const char *iovar, const void *param, int paramlen,
		    void *bufptr, int buflen);

void cvx_host_wl_reset(void);
/* 1: the driver answers in the other byte order. */
void cvx_host_wl_set_swapped(int swapped);
/* Overrides the magic number the driver reports (before any swap). */
void cvx_host_wl_set_magic(uint32_t magic);
void cvx_host_wl_add_station(const char *ifname, const uint8_t mac[6], int32_t rssi);
void cvx_host_wl_set_int(const char *ifname, const char *iovar, int32_t value);
void cvx_host_wl_set_antgain(const char *ifname, uint8_t first, uint8_t second);
/* One entry of the maximum-power table: chanspec and power in quarter dBm. */
void cvx_host_wl_add_txpwr(const char *ifname, uint16_t chanspec, int8_t qdbm);
/* Overrides the version of the maximum-power answer (default 1). */
void cvx_host_wl_set_txpwr_version(uint16_t version);
/* Makes one ioctl command (or iovar name, with cmd -1) fail. */
void cvx_host_wl_fail_ioctl(int cmd);
void cvx_host_wl_fail_iovar(const char *iovar);
/* Number of calls of an ioctl command so far. */
int cvx_host_wl_ioctl_count(int cmd);
/* Loads a driver description: lines "swap 1", "sta <ifname> <mac> <rssi>",
 * "int <ifname> <iovar> <value>". 0, or -1 when unreadable. */
int cvx_host_wl_load(const char *path);

#ifdef __cplusplus
}
#endif
#endif
