// The interface-allocation file (which virtual interface of which node
// serves which SDN profile on which band) and the search for a node's free
// virtual interfaces.
#ifndef NODEAGENT_CM_SDN_IFNAMES_H
#define NODEAGENT_CM_SDN_IFNAMES_H

#define APG_IFNAMES_USED_JFFS "/jffs/.sys/confluo/apg_ifnames_used.json"
#define APG_IFNAMES_USED_TMP "/tmp/apg_ifnames_used.json"
#define SDN_CONFLUO_DIR "/jffs/.sys/confluo/"

extern "C" {

int update_apg_ifnames_used(int action, const char *mac, int vid, int sdn_idx, int band, const char *prefix,
			    int persistent);
char *get_used_vid_by_dut_mac(const char *mac, char *out, int len);
char *get_ifnames_used_by_sdn_vid(const char *mac, int vid, int sdn_idx, char *out, int len);
int get_sdn_vid_by_ifname_used(const char *mac, const char *prefix);
char *get_ifname_used_by_band(const char *mac, int vid, int sdn_idx, int band, char *out, int len);
int num_of_vif_used(const char *mac, int band);
char *match_wifiband_from_dutlist(const char *mac, int index, char *out, int len, int kind);
int sync_apg_ifnames_to_jffs(void);
void get_apg_ifnames_used_filename(char *buf, int size);
int unlink_apg_ifnames_in_tmp(void);
int check_apg_ifnames_used_dir(const char *path);
char *get_unused_ifnames_by_dut(const char *mac, int band, char *out, int len);
char *get_unused_ifnames_by_dut_2(const char *mac, int band, char *out, int len);
char *get_unused_ifname_by_dut(const char *mac, int band, char *out, int len);
char *get_unused_ifname_by_dut_2(const char *mac, int band, char *out, int len);
char *get_unused_ifname_by_dut_sunit(const char *mac, int band, char *out, int len, int subunit);
char *get_unused_ifname_by_dut_sunit_2(const char *mac, int band, char *out, int len, int subunit);
int check_unused_ifname_match_subunit(const char *mac, int band, int subunit);
int check_unused_ifname_match_subunit_2(const char *mac, int band, int subunit);
int get_unused_subunit_by_band(const char *mac, int band);
int get_unused_subunit_by_band_2(const char *mac, int band);
int num_of_no_used_vif_from_wificap(const char *mac, int band);

} // extern "C"

// Which copy of the allocation file the readers open: 1 the persistent copy
// (the start value), 0 the temporary one. The entry points set it.
int sdn_ifnames_file_selector();
void sdn_set_ifnames_file_selector(int value);

#endif
