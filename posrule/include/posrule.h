/*
 * posrule: the access point's location for the AFC daemon.
 *
 * The library is loaded by a host daemon, which supplies the scheduler
 * (cvx_usched_*), the settings store (nvram_*) and the Wi-Fi driver calls
 * (wl_*). Every exported call and every callback runs on the host's
 * scheduler thread, one at a time.
 */
#ifndef POSRULE_H
#define POSRULE_H

#include <stddef.h>
#include <stdint.h>

#include "cvx_usched.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is the library's interface to its host. */
#pragma GCC visibility push(default)

/* Results. */
enum posrule_error {
	POSRULE_OK = 0,
	POSRULE_E_GENERAL = -1,
	POSRULE_E_NO_CACHE = -2,
	POSRULE_E_MD = -3,
	POSRULE_E_AFCD = -4,
	POSRULE_E_STATE = -5,
	POSRULE_E_GNSS = -6,
	POSRULE_E_NO_MESH = -7,
	POSRULE_E_NOMEM = -8,
	POSRULE_E_IOVAR = -9,
	POSRULE_E_SCHED = -10,
	POSRULE_E_NOT_FOUND = -11,
	POSRULE_E_NVRAM = -12,
	POSRULE_E_LENGTH = -13,
	POSRULE_E_FILE = -14,
	POSRULE_E_API = -15,
};

/* The texts of the results, indexed by the negated code (str2error[-code]). */
extern const char *const str2error[16];

/* Message kinds, bits of g_posrule_msglevel. */
#define POSRULE_MSG_ERR 1
#define POSRULE_MSG_WARN 2
#define POSRULE_MSG_INFO 4

extern int32_t g_posrule_msglevel;
extern uint8_t g_posrule_swap;

/* Height types. */
#define POSRULE_HEIGHT_AGL 0u
#define POSRULE_HEIGHT_AMSL 1u
#define POSRULE_HEIGHT_WGS84 2u

/* One location with its uncertainty; also a wire layout (64 bytes). */
typedef struct posrule_location {
	double latitude;             /* degrees, north positive */
	double longitude;            /* degrees, east positive */
	double major_axis;           /* metres; negative: unknown location */
	double minor_axis;           /* metres */
	double orientation;          /* degrees */
	double height;               /* metres */
	uint32_t height_type;        /* POSRULE_HEIGHT_* */
	uint32_t pad;                /* zero */
	double vertical_uncertainty; /* metres */
} posrule_location;

#define POSRULE_PATH_MAX 108

typedef struct posrule_socket_cfg {
	uint32_t timeout;
	uint16_t family;
	char path[POSRULE_PATH_MAX];
} posrule_socket_cfg;

typedef struct posrule_rf_params {
	uint32_t spare_db;
	uint32_t tx_power_db;
	uint32_t gain_a_db;
	uint32_t gain_b_db;
	uint32_t loss_a_db;
	uint32_t loss_b_db;
} posrule_rf_params;

/* A station associated with an interface: a node of a circular list. */
typedef struct posrule_assoc {
	struct posrule_assoc *next;
	struct posrule_assoc *prev;
	uint8_t mac[6];
} posrule_assoc;

#define POSRULE_IFNAME_LEN 16

typedef struct posrule_iface {
	uint32_t band; /* index into the band table */
	char ifname[POSRULE_IFNAME_LEN];
	int32_t assoc_count;
	posrule_assoc assoc_list; /* list head; empty when it points to itself */
} posrule_iface;

/* Flags of the state machine. */
#define POSRULE_F_UPDATED 0x10u
#define POSRULE_F_COOLDOWN 0x20u
#define POSRULE_F_ASSOC_WAITING 0x40u

/* The instance record: allocated zeroed and partly filled by the host. */
typedef struct posrule_ctx {
	uint32_t flags;
	cvx_usched *sched;
	int32_t gnss_status;
	int32_t server_fd;
	int32_t afc_fd;
	int32_t md_fd;
	int32_t eapd_fd;
	uint32_t state;
	posrule_socket_cfg *lp_cfg;
	posrule_socket_cfg *md_cfg;
	posrule_rf_params *rf;
	uint32_t afc_seq;
	uint32_t md_seq;
	int32_t iface_count;
	posrule_iface **ifaces;
	uint8_t host_data[8];
	uint8_t indoor;
} posrule_ctx;

/* An event of the state machine. */
typedef struct posrule_event {
	uint32_t id;
	uint8_t payload[12];
} posrule_event;

/* Messages. */
const char *posrule_strerror(int code);

/* Settings. `out` receives at most size - 1 characters and a NUL. */
int posrule_nvram_get(const char *name, char *out, size_t size);
int posrule_nvram_get_uint32(const char *name, uint32_t *out);
int posrule_nvram_get_int32(const char *name, int32_t *out);
int posrule_nvram_get_double(const char *name, double *out);
int posrule_nvram_set(const char *name, const char *text);
int posrule_nvram_set_uint32(const char *name, uint32_t value);
int posrule_nvram_set_int32(const char *name, int32_t value);
int posrule_nvram_set_double(const char *name, double value);
int posrule_config_get_gnss_status(void);
int posrule_config_init(posrule_ctx *ctx);

/* Location store. */
int posrule_read_location(posrule_location *out);
int posrule_save_location(const posrule_location *location);
int posrule_valid_location(const posrule_location *location);
int posrule_high_quality_location(const posrule_location *location);
int posrule_update_location(uint32_t source, const posrule_location *location);

/* Scheduler wrappers. */
int posrule_sched_add_timers(cvx_usched *sched, void *arg, uint64_t usec, cvx_usched_timer_cb cb,
			     int16_t repeat);
int posrule_sched_add_fd(cvx_usched *sched, int fd, void *arg, cvx_usched_fd_cb cb);
int posrule_sched_remove_fd(cvx_usched *sched, int fd);
int posrule_sched_remove_timer(cvx_usched *sched, cvx_usched_timer_cb cb, void *arg);

/* Radio utilities. */
#define POSRULE_BAND_COUNT 5
/* Frequency in Hz of each band index (0 where a band has none). */
extern const uint64_t band_to_freq_tbl[POSRULE_BAND_COUNT];
/* Where the phone's MAC address is looked up: the kernel's ARP table. */
extern const char arp_cache[];
uint64_t posrule_utils_band_to_freq(uint32_t band);
int posrule_utils_mac_str_to_octet(const char *text, uint8_t *out, int size);
int posrule_utils_init_swap(const char *ifname);
int posrule_utils_get_ifidx_from_name(const posrule_ctx *ctx, const char *name);
int posrule_utils_get_ifidx_from_mac(const posrule_ctx *ctx, const uint8_t mac[6]);
int posrule_utils_check_assoclist(posrule_ctx *ctx, const uint8_t mac[6], int *index);
int posrule_utils_get_mac_from_ip(const char *ip, char *mac, int size);
int posrule_utils_get_rssi_and_interface_mac(posrule_ctx *ctx, const uint8_t mac[6], int32_t *rssi,
					     int *index);
int posrule_utils_get_band_and_rssi_ip(posrule_ctx *ctx, uint32_t ipv4_be, int32_t *rssi,
				       uint64_t *frequency);
double posrule_utils_rssi_to_distance(const posrule_rf_params *rf, int32_t rssi, uint64_t frequency,
				      uint8_t margin_flag, uint8_t indoor);
int posrule_utils_get_ant_gain(const char *ifname);
int posrule_utils_get_antennas(const char *ifname, int32_t *tx_chains, int32_t *rx_chains);
int posrule_utils_get_txpwr(const char *ifname, double *dbm);

/* The mobile daemon's notification payload (224 bytes). */
#define POSRULE_MD_PAYLOAD_LEN 224
#define POSRULE_MD_TEXT_LEN 64
typedef struct posrule_md_payload {
	uint8_t reserved0[4];
	uint32_t client_ipv4; /* network byte order */
	char text2[POSRULE_MD_TEXT_LEN];
	char model[POSRULE_MD_TEXT_LEN];
	int32_t measured_at;
	uint8_t reserved1[20];
	posrule_location location;
} posrule_md_payload;

int posrule_utils_post_location_data(const posrule_md_payload *payload, int32_t rssi, uint64_t frequency);
int posrule_update_uncertainty(posrule_ctx *ctx, posrule_md_payload *payload);

/* GNSS client: one request at a time; the callback gets every complete fix. */
typedef int (*posrule_gnss_cb)(posrule_ctx *ctx, const posrule_location *fix);
int gnss_loc_req(uint32_t duration, posrule_gnss_cb callback, posrule_ctx *ctx);

/* Messages on the AFC and mobile-daemon sockets: a 16-byte header in the
 * router's byte order, then the payload. */
typedef struct posrule_ipc_header {
	uint16_t type;   /* posrule_msg_type */
	uint16_t length; /* payload bytes after the header */
	uint32_t sequence;
	int32_t time;    /* seconds since the epoch */
	uint32_t status; /* POSRULE_STATUS_* */
} posrule_ipc_header;

enum posrule_msg_type {
	POSRULE_MSG_AFC_REQUEST = 0x0000,
	POSRULE_MSG_MD_REQUEST = 0x1000,
	POSRULE_MSG_AFC_RESPONSE = 0x4000,
	POSRULE_MSG_AFC_PUSH = 0x8000,
};

#define POSRULE_STATUS_OK 0u
#define POSRULE_STATUS_NO_SOURCE 3u
#define POSRULE_STATUS_NO_LOCATION 4u

#define POSRULE_AFC_REQ_PAYLOAD_MIN 140
#define POSRULE_AFC_REQ_MAX 156       /* bytes read of one AFC request */
#define POSRULE_AFC_MSG_LEN 240       /* every reply and push */
#define POSRULE_AFC_LOC_OFFSET 160    /* location inside the payload */
#define POSRULE_MD_REQ_LEN 156
#define POSRULE_MD_NOTIF_MAX 240
#define POSRULE_EAPD_MIN 74
#define POSRULE_EAPD_MAX 4096
#define POSRULE_EAPD_PORT 60032
/* Stations remembered per interface. */
#define POSRULE_ASSOC_MAX 256

void posrule_utils_fill_ipc_header(uint16_t type, uint16_t length, uint32_t sequence, uint32_t status,
				   posrule_ipc_header *out);

/* Sockets. */
int posrule_socket_try_start_server(posrule_ctx *ctx);
int posrule_socket_lp_accept(posrule_ctx *ctx);
int posrule_socket_lp_read_req(posrule_ctx *ctx, void *buffer, size_t size);
int posrule_socket_lp_write_resp(posrule_ctx *ctx, const void *buffer, size_t length);
int posrule_socket_md_try_connect(posrule_ctx *ctx, uint8_t count);
int posrule_socket_md_send_req(posrule_ctx *ctx, const void *buffer, size_t length);
int posrule_socket_md_read_resp(posrule_ctx *ctx, void *buffer, size_t size);
int posrule_socket_eapd_try_connect(uint16_t count);
int posrule_socket_eapd_read(posrule_ctx *ctx, void *buffer, size_t size);
void posrule_socket_close_server(posrule_ctx *ctx);
void posrule_socket_close_md(posrule_ctx *ctx);
void posrule_socket_close_eapd(posrule_ctx *ctx);

/* Scheduler callbacks; the argument is the posrule_ctx. */
void posrule_afcd_cb(cvx_usched *sched, void *ctx, int fd);
void posrule_md_cb(cvx_usched *sched, void *ctx, int fd);
void posrule_eapd_cb(cvx_usched *sched, void *ctx, int fd);
void posrule_connect_md_timer_cb(cvx_usched *sched, void *ctx);

/* State machine. */
enum posrule_state {
	POSRULE_STATE_IDLE = 0,
	POSRULE_STATE_COLLECT = 1,
	POSRULE_STATE_PENDING_REQUEST = 2,
};

enum posrule_event_id {
	POSRULE_EV_AFCD_REQUEST = 0,
	POSRULE_EV_LOCATION_UPDATE = 1,
	POSRULE_EV_AFCD_REQUEST_TIMEOUT = 2,
	POSRULE_EV_MAD_PUSH_TIMEOUT = 3,
	POSRULE_EV_GNSS_PUSH_TIMEOUT = 4,
	POSRULE_EV_NEW_ASSOCIATION = 5,
};

int posrule_sm_handle_event(posrule_ctx *ctx, const posrule_event *event);
void posrule_collect_timer_cb(cvx_usched *sched, void *ctx);
void posrule_mad_notif_timer_cb(cvx_usched *sched, void *ctx);
void posrule_gnss_notif_timer_cb(cvx_usched *sched, void *ctx);
void posrule_notif_cooldown_timer_cb(cvx_usched *sched, void *ctx);
int posrule_gnss_loc_notif(posrule_ctx *ctx, const posrule_location *location);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif
#endif
