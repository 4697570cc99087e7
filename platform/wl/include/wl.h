/*
 * The router's Wi-Fi driver (stand-in): driver requests and chanspec
 * utilities.
 *
 * Each Wi-Fi interface of the node is simulated from a state file that a
 * test writes, /tmp/.wl/<interface>, one "key value" line each (format in
 * platform/README.md). Sets the driver receives are applied to that file and
 * journalled in /tmp/.wl/journal; /tmp/.wl/fail names requests that fail.
 *
 * Integers in requests and replies are in the driver's byte order,
 * little-endian, whatever the host's.
 */
#ifndef PLATFORM_WL_H
#define PLATFORM_WL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver commands. */
#define WLC_GET_INSTANCE 14 /* 32-bit unit number */
#define WLC_GET_BSSID 23    /* 6-byte BSSID of the association */
#define WLC_GET_SSID 25     /* 32-bit length, then 32 bytes */
#define WLC_SET_MACMODE 106 /* 32-bit MAC filter mode (0 off, 1 deny, 2 allow) */
#define WLC_GET_RSSI 127    /* 32-bit RSSI; with a station MAC after the slot, that station's */
#define WLC_GET_BAND 141    /* 32-bit band: 1 5 GHz, 2 2.4 GHz, 4 6 GHz */
#define WLC_GET_VAR 262     /* NUL-terminated variable name, then its parameter */
#define WLC_SET_VAR 263     /* NUL-terminated variable name, then the value */

/* Sends one request to the driver of interface name; buf holds the request
 * and receives the reply (len bytes). 0 on success, -1 (errno set) when the
 * interface is unknown, the request or buffer is malformed or too short, the
 * driver has no answer, or the request was told to fail. */
int wl_ioctl(const char *name, int cmd, void *buf, int len);
/* Gets variable iovar with param (paramlen bytes) into buf (buflen bytes). */
int wl_iovar_getbuf(const char *name, const char *iovar, const void *param, int paramlen,
		    void *buf, int buflen);
/* Sets variable iovar to param (paramlen bytes); buf (buflen bytes) is the
 * scratch space the request is built in. */
int wl_iovar_setbuf(const char *name, const char *iovar, const void *param, int paramlen,
		    void *buf, int buflen);
/* 32-bit variables, host byte order. */
int wl_iovar_getint(const char *name, const char *iovar, int *value);
int wl_iovar_setint(const char *name, const char *iovar, int value);

/* ---- Chanspecs ----
 * A chanspec is 16 bits: bits 0-7 the control channel, bits 8-10 the
 * sideband, bits 11-13 the bandwidth, bits 14-15 the band. The sideband
 * tells what the channel does not: at 40 MHz 0 when the control channel is
 * the lower of its pair, 1 when the upper; at 320 MHz 0 for the channel plan
 * whose blocks start at 6 GHz channel 1, 1 for the plan starting at 33; 0 at
 * other bandwidths. Text forms (see platform/README.md): "6", "36", "6g37"
 * (20 MHz), "3l", "40u", "6g37/40" (40), "36/80", "6g37/160" (80, 160),
 * "6g37/320-1", "6g37/320-2" (320). */
typedef uint16_t chanspec_t;

#define WL_CHANSPEC_CHAN_MASK 0x00ff
#define WL_CHANSPEC_CTL_SB_MASK 0x0700
#define WL_CHANSPEC_CTL_SB_SHIFT 8
#define WL_CHANSPEC_BW_MASK 0x3800
#define WL_CHANSPEC_BW_20 0x1000
#define WL_CHANSPEC_BW_40 0x1800
#define WL_CHANSPEC_BW_80 0x2000
#define WL_CHANSPEC_BW_160 0x2800
#define WL_CHANSPEC_BW_320 0x3000
#define WL_CHANSPEC_BAND_MASK 0xc000
#define WL_CHANSPEC_BAND_2G 0x0000
#define WL_CHANSPEC_BAND_5G 0xc000
#define WL_CHANSPEC_BAND_6G 0x4000
/* What wf_create_20MHz_chspec gives for a channel its band lacks. */
#define WL_CHANSPEC_INVALID 255

/* The chanspec of a text form; 0 for a text that is not one. */
chanspec_t wf_chspec_aton(const char *text);
/* The text form of a chanspec into buf (at least WF_CHSPEC_TEXT_MAX bytes);
 * buf, or NULL (buf empty) for a chanspec that is not valid. */
#define WF_CHSPEC_TEXT_MAX 16
char *wf_chspec_ntoa(chanspec_t chspec, char *buf);
/* The 20 MHz chanspec of channel in the band (band bits); 255 when the band
 * has no such channel. */
chanspec_t wf_create_20MHz_chspec(unsigned channel, chanspec_t band);
/* The chanspec of a control channel, bandwidth in MHz and sideband as above
 * in the band (band bits); 0 when the combination is not valid. */
chanspec_t wf_create_chspec(unsigned channel, unsigned bw, unsigned sb, chanspec_t band);
/* 1 when the chanspec is valid: a channel of its band inside a block of its
 * bandwidth, the sideband matching. */
int wf_chspec_valid(chanspec_t chspec);
/* Control channel, bandwidth in MHz (0 for an unknown bandwidth field) and
 * sideband of a chanspec. */
unsigned wf_chspec_ctlchan(chanspec_t chspec);
unsigned wf_chspec_bw(chanspec_t chspec);
unsigned wf_chspec_sb(chanspec_t chspec);

#ifdef __cplusplus
}
#endif

#endif
