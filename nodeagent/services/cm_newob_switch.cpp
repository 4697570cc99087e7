/*
 * Turns this router into a mesh node after its admission. newob_save_profile copies the common
 * client profile (the wlc_ values) into each unit's wlc<unit>_ and wl<unit>_ keys. newob_save_para
 * sets the mesh-node mode and clears the onboarding keys. newob_switch_re then signals process 1.
 * Only newob_save_para commits, so a profile saved before it is committed by that same commit.
 */
#include "cm_newob_switch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "cm_context.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"

void newob_save_profile()
{
	// Read once: the values are copied to every unit.
	const std::string ssid = nvram_get_or_empty("wlc_ssid");
	const std::string auth = nvram_get_or_empty("wlc_auth_mode");
	const std::string crypto = nvram_get_or_empty("wlc_crypto");
	const std::string psk = nvram_get_or_empty("wlc_wpa_psk");
	std::istringstream words(nvram_get_or_empty("wl_ifnames"));
	std::string ifname;
	// Units are numbered by their position in wl_ifnames, whatever the names are: "eth1 eth2"
	// gives units 0 and 1, and so keys such as wlc0_ssid and wl1_bw.
	for (int unit = 0; words >> ifname; ++unit) {
		const std::string wlc = "wlc" + std::to_string(unit) + "_";
		const std::string wl = "wl" + std::to_string(unit) + "_";
		const struct {
			std::string name;
			const char *value;
		} rows[] = {
			{wlc + "ssid", ssid.c_str()},    {wlc + "auth_mode", auth.c_str()},
			{wlc + "crypto", crypto.c_str()}, {wlc + "wpa_psk", psk.c_str()},
			{wl + "ssid", ssid.c_str()},      {wl + "auth_mode_x", auth.c_str()},
			{wl + "crypto", crypto.c_str()},  {wl + "wpa_psk", psk.c_str()},
			{wl + "bw", "1"},
		};
		for (const auto &r : rows)
			nvram_set(r.name.c_str(), r.value);
	}
	nvram_set("newob_approval", "1");
}

void newob_save_para()
{
	// In run mode 1 or plain AP mode the node is set for Ethernet, forgets cfg_master and takes
	// the WAN interface as its cfg_obifname.
	if (cm_runMode() == 1 || is_plain_ap_mode()) {
		nvram_set("trel_ethernet", "2");
		nvram_unset("cfg_master");
		const std::string wan = nvram_get_or_empty("wan0_ifname");
		nvram_set("cfg_obifname", wan.c_str());
	}
	const char *const settings[][2] = {
		{"sw_mode", "3"},        {"wlc_psta", "2"},   {"wlc_dpsta", "2"}, {"lan_proto", "dhcp"},
		{"lan_dnsenable_x", "1"}, {"x_Setting", "1"}, {"w_Setting", "1"}, {"re_mode", "1"},
	};
	for (const auto &kv : settings)
		nvram_set(kv[0], kv[1]);
	for (const char *k : {"cfg_group", "wps_e_success", "wps_success", "wps_enrollee"})
		nvram_unset(k);
	if (nvram_commit() != 0)
		CM_LOG("commit of the mesh-node settings failed\n");
}

void newob_switch_re(int reboot)
{
	// With reboot 0 nothing is done and nothing is logged.
	if (!reboot)
		return;
	CM_LOG("ask init to restart the system\n");
	if (kill(1, SIGTERM) < 0)
		CM_LOG("restart request failed: %s\n", std::strerror(errno));
}
