/*
 * The router's shared platform library (stand-in): service-controller
 * requests, program execution, process and file utilities, named locks, the
 * console and the platform log service.
 *
 * Files it keeps, per node:
 *   /tmp/.rc/journal        one line per service-controller request:
 *                           "<call> <actions>", call being notify_rc,
 *                           notify_rc_and_wait or notify_rc_and_wait_1min
 *                           (a newline or backslash in actions is written
 *                           as \n or \\)
 *   /tmp/.rc/hooks/<action> optional executable run for an action, with the
 *                           argument vector {path, action} and no shell
 *                           (tests use it to stand in for the service)
 *   /tmp/.locks/<name>      named locks
 *   /tmp/console            what cprintf prints
 *   /tmp/syslog/<log>       logs written with zozurivevidivar ("confluo.log",
 *                           "nbr.log"); an absolute log name is used as is
 */
#ifndef PLATFORM_SHARED_H
#define PLATFORM_SHARED_H

#include <sys/types.h>

/* ---- Service controller, processes, files, locks, console and logs ---- */
#ifdef __cplusplus
extern "C" {
#endif

/* Service controller. Actions are separated by ';'. Each request is
 * journalled, then the hook of each action that has one runs, in order, in
 * the background. notify_rc returns at once; notify_rc_and_wait returns when
 * the hooks are done, notify_rc_and_wait_1min after at most 60 s (the hooks
 * go on). An action name holds only letters, digits and "_.:-" and does not
 * begin with '.'; other names are journalled but run no hook. 0, or -1 when
 * the request could not be journalled (or, waiting, timed out). */
int notify_rc(const char *actions);
int notify_rc_and_wait(const char *actions);
int notify_rc_and_wait_1min(const char *actions);

/* Runs argv[0] with argv, never through a shell (argv[0] without '/' is
 * looked up in PATH). With wait (ppid NULL) it returns the program's exit
 * status (128 + the signal when a signal ended it); with ppid it returns 0 at
 * once and stores the child's pid. path, when given, receives the program's
 * standard output (">path" or "path" truncates, ">>path" appends). timeout
 * in seconds, 0 for none: a program still running then is killed and -1
 * returned (errno ETIMEDOUT). -1 too when the program cannot be found or
 * started. The program gets none of the caller's descriptors above 2, an
 * empty signal mask and default signal actions. */
int _eval(char *const argv[], const char *path, int timeout, pid_t *ppid);

/* Signals the process whose decimal id the file holds. A file that does not
 * hold one positive id above 1 (init) signals nothing. kill()'s result. */
int kill_pidfile_s(const char *path, int sig);
/* 1 when a process of that name (its /proc/<pid>/comm, at most 15 bytes; a
 * path is reduced to its last part) runs, the caller included, else 0. */
int pids(const char *name);
/* Signals every process of that name except the caller; 0 when at least one
 * was signalled, else -1. */
int killall(const char *name, int sig);

/* A lock shared by all processes and threads of the node. file_lock blocks
 * until held and returns the handle to pass to file_unlock, or -1 (also for
 * a name that is empty, "." or "..", holds '/' or is longer than 200 bytes).
 * A lock is not recursive: taking it twice without unlocking blocks. */
int file_lock(const char *name);
void file_unlock(int handle);

int f_exists(const char *path);
int check_if_file_exist(const char *path);
int check_if_dir_exist(const char *path);
/* At most size - 1 bytes and a NUL; the count read, 0 or less on failure. */
int f_read_string(const char *path, char *buffer, int size);
/* Replaces the file's content atomically (write a temporary file in the
 * same folder, rename). flags: FW_APPEND appends instead (not atomic),
 * FW_NEWLINE adds a newline. cmode: the file's mode; 0 keeps the mode of
 * the file replaced, or 0644 for a new file. Returns the count written, or
 * -1. */
#define FW_APPEND 1
#define FW_NEWLINE 2
int f_write_string(const char *path, const char *text, unsigned flags, unsigned cmode);

/* Appends to the node's console file; the count written, or -1. */
int cprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Appends one line "<YYYY-MM-DD hh:mm:ss> <level> <message>" to a log (a
 * newline is added when the message lacks one). a, b and c select nothing
 * in this stand-in. A relative log name must be a plain file name. */
void zozurivevidivar(int level, const char *log, int a, int b, int c,
		     const char *format, ...) __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif

/* Each further section of the library is one block like the one above (its
 * own extern "C" braces), appended here, above the closing #endif. */

/* ---- Board data, LAN MAC, uptime, Wi-Fi unit counts, MAC and hex texts ----
 * The board is described by settings: "model_id" (board model number),
 * "productid" (product id text), "lan_hwaddr" (the LAN MAC; when unset, br0's
 * MAC), "wl_ifnames" (one word per Wi-Fi unit) and "wl<u>_nband" (2 = 2.4
 * GHz, 1 = 5 GHz, 4 = 6 GHz). */
#ifdef __cplusplus
extern "C" {
#endif

/* The board model number ("model_id"), -1 when unknown. */
int get_model(void);
/* The product id text ("productid", else its factory default, else ""). */
const char *get_productid(void);
/* The LAN MAC as "XX:XX:XX:XX:XX:XX" (upper case), "" when unknown; a
 * per-thread buffer that the next call overwrites. */
const char *get_lan_hwaddr(void);
/* Whole seconds since boot. */
long uptime(void);
/* Number of Wi-Fi units (words of "wl_ifnames"). */
int num_of_wl_if(void);
/* Units whose band is 5 GHz, 6 GHz, or the given "wl<u>_nband" value. */
int num_of_5g_if(void);
int num_of_6g_if(void);
int get_bandnum_by_nband(int nband);
/* "xx:xx:xx:xx:xx:xx" (':' or '-', either case, nothing after) into 6
 * bytes: 1, or 0 (e untouched) for any other text. */
int ether_atoe(const char *a, unsigned char *e);
/* 6 bytes into "XX:XX:XX:XX:XX:XX" (upper case); a holds 18 bytes. */
char *ether_etoa(const unsigned char *e, char *a);
/* len bytes into 2 * len lower-case hexadecimal digits and a NUL; str holds
 * 2 * len + 1 bytes. Peers derive keys from this text: the case is fixed. */
char *hex2str(const unsigned char *hex, char *str, int len);

#ifdef __cplusplus
}
#endif

/* ---- Wi-Fi unit names, station band indexes, backhaul parameter list ----
 * Simulated from settings: "wl<u>_nband" (2 = 2.4 GHz, 1 = 5 GHz, 4 = 6 GHz),
 * "wl<u>_ifname", "wl<u>.<s>_ifname". */
#ifdef __cplusplus
extern "C" {
#endif

/* The index i of the station settings wlc<i>_ that serve a unit: 0 for the
 * 2.4 GHz unit, 1 and 2 for the first and second 5 GHz unit, and for a
 * 6 GHz unit 2 (3 when the node has two 5 GHz units); -1 when the unit has
 * no band. */
int get_wlc_bandindex_by_unit(int unit);
/* 0 with unit and subunit set (subunit -1 for a main interface) when name
 * is an interface name of the node ("wl<u>", "wl<u>.<s>", or the value of a
 * wl<u>_ifname / wl<u>.<s>_ifname setting); -1 otherwise. */
int get_ifname_unit(const char *name, int *unit, int *subunit);
/* The parameters of a backhaul BSS or station profile, ended by NULL. */
extern const char *const connect_param_mapping_list[];
/* Removes every occurrence of word from the blank-separated list held in a
 * buffer of size bytes; the remaining words keep their order, joined by
 * single blanks. An empty word removes nothing. */
void remove_from_list(const char *word, char *list, int size);
/* 1 for a settings key whose change the radio takes without a restart: a
 * BSS key wl<u>_<p> or wl<u>.<s>_<p> whose parameter p is "ssid" or
 * "closed"; 0 for any other key. */
int check_skip_param(const char *key);

/* The location codes allowed per board model, ended by a row whose model
 * is 0; model -1 allows its code on every board. The stand-in's table
 * (fixture): model 101 "US", "CA", "XX"; model 102 "EU", "UK"; any model
 * "AA". A NULL list means the board has none. */
struct tcode_location_s {
	int model;
	const char *location;
	const char *tcode;
	const char *reserved[3];
};
extern const struct tcode_location_s *tcode_location_list;

#ifdef __cplusplus
}
#endif

/* ---- Band halves ----
 * get_type_by_channel tells, for a unit whose "wl<u>_nband" is nband, which
 * half of the band its current control channel (get_control_channel) lies
 * in. Only the 6 GHz
 * band (nband 4) is split: 1 for channels 1 to 93 (low), 2 for 97 and above
 * (high); 0 for another band, a unit of another band or no current
 * chanspec. */
#ifdef __cplusplus
extern "C" {
#endif

int get_type_by_channel(int unit, int nband);

#ifdef __cplusplus
}
#endif

/* ---- Repeater settings backup ----
 * backup_rpt_setting keeps the run-mode settings as they stand ("sw_mode",
 * "re_mode", "wlc_psta", "wlc_dpsta"), one "name=value" line each, in
 * /tmp/.rpt/backup (replaced whole); called before a router is switched into
 * a mesh node. */
#ifdef __cplusplus
extern "C" {
#endif

void backup_rpt_setting(void);

#ifdef __cplusplus
}
#endif

/* ---- Fronthaul prefixes, blank trimming, announced capabilities ----
 * Simulated from settings: "wl<u>_fh_prefix" (a unit's fronthaul prefix,
 * as "wl0.1"), "wl<u>_compat_prefix" (the prefix of its compatible network)
 * and "cfg_cap_<cap>_<MAC>" (the capability mask that the node of that MAC
 * announced; MAC upper case with ':', mask decimal or 0x hexadecimal). */
#ifdef __cplusplus
extern "C" {
#endif

/* 1 with the prefix in buf (at most len - 1 bytes and a NUL), 0 with buf
 * empty when the unit has none. */
int get_fh_if_prefix_by_unit(int unit, char *buf, int len);
int get_compatible_network(int unit, char *buf, int len);
/* Removes leading and trailing blanks in place; returns text. */
char *trim_space(char *text);
/* The number of blank-separated words of text (0 for NULL). */
int cal_space(const char *text);
/* 1 when the node of that MAC announced capability cap with bit set. */
int cm_isCapSupported(const char *mac, int cap, unsigned bit);

#ifdef __cplusplus
}
#endif

/* ---- Wi-Fi units through their driver ----
 * A unit's radio is the driver of its interface "wl<u>_ifname" (platform/wl,
 * state in /tmp/.wl/<interface>). */
#ifdef __cplusplus
extern "C" {
#endif

/* The unit's current control channel, bandwidth (MHz) and sideband (at
 * 40 MHz 1 for the upper channel, at 320 MHz 1 for the channel plan from 33,
 * else 0) from the driver's chanspec; 0, or -1 with all three 0 when it
 * cannot be read. */
int get_control_channel(int unit, int *channel, int *bw, int *nctrlsb);
/* Moves the unit's radio to the control channel, bandwidth (MHz) and
 * sideband (read as above; at 40 MHz in the 5 and 6 GHz bands the pair
 * decides); 0, or -1 when the combination does not exist in the radio's band
 * or the driver refuses. */
int sync_control_channel(int unit, int channel, int bw, int nctrlsb);
/* The radio's bandwidth-capability mask (1 20 MHz, 2 40, 4 80, 8 160,
 * 16 320); 0, or -1 when it cannot be read. */
int wl_get_bw_cap(int unit, int *mask);
/* The unit's proxy-station status from its driver; 0 when unknown. */
int get_psta_status(int unit);
/* 1 when the radio lists the capability word (as "11ax"), else 0. */
int wl_cap(int unit, const char *cap);

#ifdef __cplusplus
}
#endif

/* ---- Stations, interface aliases, MAC filter, uplink ports ----
 * An interface's alias is its "wl<u>" / "wl<u>.<s>" name; a unit's guest
 * interfaces are the words of "wl<u>_vifs"; a station's Wi-Fi
 * authentication is the "auth_mode_x" setting of the interface it joined;
 * its MLD comes from the driver. update_macfilter_relist and update_nbr_list
 * record their names in /tmp/.platform/calls, one line per call. */
#ifdef __cplusplus
extern "C" {
#endif

/* Set: driver errors are not printed on the console. */
extern int igr_wlioctl;
/* 0 with the alias in alias (len bytes), -1 for an unknown interface. */
int if_nametoalias(const char *name, char *alias, int len);
/* The number of guest interfaces of a unit. */
int num_of_mssid_support(int unit);
/* 0 with the authentication text in buf (len bytes), -1 when unknown. */
int check_wireless_auth_from_sdn(const char *mac, const char *ifname, char *buf, int len);
/* 0 with the station's MLD MAC (buf of at least 18 bytes) and whether its
 * links are active, -1 for a station without one. */
int get_mld_mac_by_sta(const char *ifname, const char *sta, char *buf, int len, int *active);
void update_macfilter_relist(void);
/* Rebuilds the radios' neighbour lists; 0. */
int update_nbr_list(void);
/* A non-zero identifier of an uplink port: kind "WAN", "LAN" or "NONE",
 * medium "ETH", "MOCA" or "WIFI", speed "1000", "1G", "2.5G", "10G",
 * "10GSFP+", "2500", "2.4G", "5G", "6G" or "NONE", index 0-255; 0 for
 * anything else. Bits: 0x1000000 | kind << 20 | medium << 16 | speed << 8 |
 * index, each the position in its list. */
int gen_uplinkport_describe(const char *kind, const char *medium, const char *speed, int index);

#ifdef __cplusplus
}
#endif

/* ---- Bridges, word lists, fronthaul prefixes, LAN ports, link rates ----
 * Bridges and members are the kernel's (/sys/class/net). LAN port i (from 1)
 * is the i-th word of "lan_port_ifnames"; the mesh-node list is the text of
 * /tmp/cfg_relist. */
#ifdef __cplusplus
extern "C" {
#endif

/* 1 when ifname is a port of the bridge, else 0 (the two are the same). */
int ifexists_br(const char *bridge, const char *ifname);
int is_bridged(const char *bridge, const char *ifname);
/* 1 when word is a word of the blank-separated list. */
int find_in_list(const char *list, const char *word);
/* Appends word (blank-separated) unless present; -1 when it does not fit
 * in size bytes (the list is left as it was). */
int add_to_list(const char *word, char *list, int size);
/* 1 with every unit's fronthaul prefix (blank-separated) in buf; 0 (buf
 * empty) when no unit has one or they do not fit. */
int get_fh_if_prefix(char *buf, int len);
/* 1 with the name of LAN port index in buf, else 0 (buf empty). */
int get_lan_iface_name(int index, char *buf, int len);
/* The interface's link rate in Mbit/s from the kernel, 0 when unknown. */
int get_uplinkports_linkrate(const char *ifname);
/* A new copy of the mesh-node list, NULL when there is none. */
char *get_cfg_relist(int flag);

#ifdef __cplusplus
}
#endif

/* ---- Multi-LAN entries by VLAN id ----
 * get_mtlan_by_vid fills table with the multi-LAN entries (832 bytes each:
 * +0 i32 enabled, +4 i32 VLAN id, +8 i32 SDN index) of a VLAN id and sets
 * count; 1 when it found one, else 0. Simulated from settings:
 * "mtlan_vid_<vid>" holds the SDN index of the one entry of that VLAN. */
#ifdef __cplusplus
extern "C" {
#endif

#define MTLAN_SDN_IDX_OFFSET 8
int get_mtlan_by_vid(int vid, void *table, int *count);

#ifdef __cplusplus
}
#endif

/* ---- Onboarding: beacon vendor elements, virtual-interface switching, MLO ----
 * add_beacon_vsie puts a vendor element (its content as hexadecimal text)
 * into the beacons of every unit's main interface ("wl<u>_ifname");
 * add_beacon_vsie_FH into those of every unit's fronthaul interface
 * ("wl<u>.1_ifname"). The stand-in keeps the elements each interface
 * advertises in /tmp/.platform/vsie/<ifname>, one text a line, in the order
 * added; del_beacon_vsie and del_beacon_vsie_FH remove the first line equal
 * to the text. Each call is recorded in /tmp/.platform/calls ("<call>
 * <text>"). 0, or -1 for a text that is not hexadecimal (an even count of
 * digits, at most 510) or, deleting, not advertised. set_wlan_service_status
 * switches the virtual interface wl<unit>.<subunit> on (1) or off (0) and
 * get_wlan_service_status tells its state (1 on, 0 off), kept in
 * /tmp/.platform/wlan_service/wl<unit>.<subunit>. isMloConnectionMode is 1
 * when /tmp/.platform/mlo_connection holds "1". A call whose name is a file
 * in /tmp/.platform/fail/ fails: it changes nothing and returns -1. */
#ifdef __cplusplus
extern "C" {
#endif

int add_beacon_vsie(const char *hexdata);
int del_beacon_vsie(const char *hexdata);
int add_beacon_vsie_FH(const char *hexdata);
int del_beacon_vsie_FH(const char *hexdata);
int set_wlan_service_status(int unit, int subunit, int on);
int get_wlan_service_status(int unit, int subunit);
int isMloConnectionMode(void);

#ifdef __cplusplus
}
#endif

#endif
