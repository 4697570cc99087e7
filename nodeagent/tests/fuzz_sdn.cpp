// The SDN module's outside input: another node's capability file, the
// interface-allocation file, the rule-list texts of the mesh's settings
// (VLAN, trunk, LAN and Wi-Fi rule lists, node lists, guest interface
// names) and the platform's SDN rule store. The input is up to four parts
// separated by a line "%%":
//
//   capability file of a peer node (/tmp/<peer>.cap)
//   %%
//   interface-allocation file (/tmp/apg_ifnames_used.json)
//   %%
//   rule text (the rule-list readers, and the node-list and trunk settings)
//   %%
//   the platform's rule store (/tmp/.sdn/rules.json)
//
// The first byte picks what runs over them (bits 4-5: the capability
// readers, the allocation file's readers and updates, the rule-list
// readers, or the apply to the Wi-Fi units), for which node (bit 3: the
// peer, or this node, whose capability is built from the platform's
// store) and the size of the output buffers (bits 0-2: 1 to 512 bytes).
// The module works under /tmp: the target runs with a private /tmp
// (fuzz_private_tmp.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "cm_holders.h"
#include "cm_sdn.h"
#include "fake_nvram.h"
#include "fuzz_private_tmp.h"
#include "nvram.h"

namespace {

const char *const OWN = "02:4E:00:00:00:01";
const char *const PEER = "02:4E:00:00:00:02";

void put_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> parts_of(const std::string &input)
{
	std::vector<std::string> parts;
	const std::string sep = "\n%%\n";
	size_t at = 0;
	while (parts.size() < 3) {
		const size_t next = input.find(sep, at);
		if (next == std::string::npos)
			break;
		parts.push_back(input.substr(at, next - at));
		at = next + sep.size();
	}
	parts.push_back(input.substr(at));
	parts.resize(4);
	return parts;
}

// The readers of one node's capability (from its file, or built afresh
// for this node).
void capability_readers(const char *mac, json_object *cap, std::vector<char> &out, const std::string &rule)
{
	char *o = out.data();
	const int len = static_cast<int>(out.size());
	for (int band : {1, 2, 4, 8, 16, 6, 0xffff})
		for (int type : {0, 1, 2}) {
			get_wificap_ifnames(mac, band, type, o, len, 0);
			get_wificap_ifnames_2(mac, band, type, o, len, 1);
		}
	get_wificap_all_ifnames(mac, 1, o, len, 0);
	get_wificap_all_ifnames(mac, 0, o, len, 1);
	for (const char *prefix : {"wl0.1", "wl1.2", "wl2.1", "wl0", rule.c_str()})
		get_wificap_ifname_from_wlprefix(mac, prefix, o, len);
	get_wifi_band_by_ifname(mac, rule.c_str());
	get_wifi_band_by_ifname(mac, "eth4");
	for (int port : {0, 1, 3, -1})
		get_lancap_ifname_from_portindex(mac, port, o, len);
	get_availabel_sdn_idx_cap(mac, o, len);
	get_max_mtlan(mac);
	is_sdn_supported(mac);
	is_sdn_supported_2(mac);
	is_wifi7_supported(mac);
	is_mlo_supported(mac);
	is_mlo_bh_fh_supported(mac);
	is_mlo_bh_fh_supported_2(mac);
	get_mlo_band(mac);
	num_of_wifi_band(mac, 1);
	num_of_wifi_band(mac, 6);
	if (cap) {
		json_object *cap26 = nullptr;
		json_object_object_get_ex(cap, "26", &cap26);
		for (int band : {1, 2, 4, 8})
			for (int sub : {1, 2, 3}) {
				check_apg_vif_type(cap26, band, sub, 1);
				get_apg_vif_type(cap26, band, sub);
				int status = 0;
				get_apg_vif_status(cap26, band, sub, &status);
			}
		for (const char *label : {"L1", "1", "2", "WAN", rule.c_str()})
			get_lanport_cap_ifname(cap, label, o, len);
		for (int apg = 0; apg <= 3; ++apg)
			match_lanports_from_dutlist(mac, cap, apg, o, len);
		create_vlan_trunk_rulelist(mac, cap, o, len);
		create_ap_lanif_rl(mac, cap, o, len);
	}
}

// The allocation file's readers and writers for one node.
void allocation(const char *mac, std::vector<char> &out, const std::string &rule)
{
	char *o = out.data();
	const int len = static_cast<int>(out.size());
	get_used_vid_by_dut_mac(mac, o, len);
	for (int vid : {52, 0, -1})
		get_ifnames_used_by_sdn_vid(mac, vid, 4, o, len);
	get_sdn_vid_by_ifname_used(mac, "wl0.1");
	get_sdn_vid_by_ifname_used(mac, rule.c_str());
	for (int band : {1, 2, 4, 8}) {
		get_ifname_used_by_band(mac, 52, 4, band, o, len);
		num_of_vif_used(mac, band);
		get_unused_ifnames_by_dut(mac, band, o, len);
		get_unused_ifnames_by_dut_2(mac, band, o, len);
		get_unused_ifname_by_dut(mac, band, o, len);
		get_unused_ifname_by_dut_2(mac, band, o, len);
		get_unused_ifname_by_dut_sunit(mac, band, o, len, 2);
		get_unused_ifname_by_dut_sunit_2(mac, band, o, len, 1);
		check_unused_ifname_match_subunit(mac, band, 1);
		check_unused_ifname_match_subunit_2(mac, band, 2);
		get_unused_subunit_by_band(mac, band);
		get_unused_subunit_by_band_2(mac, band);
		num_of_no_used_vif_from_wificap(mac, band);
	}
	for (int index = 0; index <= 2; ++index)
		for (int kind : {0, 1})
			match_wifiband_from_dutlist(mac, index, o, len, kind);
}

// The rule-list readers over the text, for one node.
void rule_lists(const char *mac, const std::string &rule, std::vector<char> &out)
{
	char *o = out.data();
	const int len = static_cast<int>(out.size());
	char removed[64];
	const char *r = rule.c_str();
	chk_subnet_rl(mac, r, o, len);
	chk_vlan_rl(mac, r, o, len);
	chk_sdn_rl(mac, r, o, len);
	chk_vlan_trunk_rl(mac, r, o, len);
	chk_ap_lanif_rl(mac, r, o, len);
	chk_ap_wifi_rl(mac, r, o, len, removed, static_cast<int>(sizeof(removed)));
	create_ap_wifi_rl(mac, o, len);
	create_mlo_rl(mac, o, len);
	create_wgn_vlan_rl(mac, o, len);
	get_wgn_ifnames_by_band(mac, 1, o, len);
	get_wgn_all_ifnames(mac, o, len);
	get_wifi_band_for_wgn(mac);
	char apm[64], apg[64];
	get_apm_apg_indexs_by_role(mac, 15, apm, static_cast<int>(sizeof(apm)), apg, static_cast<int>(sizeof(apg)));
	for (int idx = 0; idx <= 3; ++idx) {
		get_apg_wifiband(mac, idx);
		get_apg_lanport(mac, idx);
		is_availabel_sdn_idx(mac, idx);
		is_availabel_subnet_idx(mac, idx);
	}
	is_availabel_sdn_vid(mac, 52);
}

void settings(const std::string &rule)
{
	fake_nvram_clear();
	nvram_set("lan_hwaddr", OWN);
	nvram_set("sw_mode", "1");
	nvram_set("wl_ifnames", "eth4 eth5 eth6");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");
	nvram_set("wl2_nband", "4");
	nvram_set("mld_enable", "1");
	// The mesh's settings that hold rule texts.
	nvram_set("vlan_trunklist", rule.c_str());
	for (const char *key : {"apg1_dut_list", "apg2_dut_list", "apm1_dut_list", "apg1_enable"})
		nvram_set(key, rule.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_private_tmp(argc, argv, "fuzz_sdn");
	fuzz_make_dirs("/tmp/.sdn");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	static const int kSizes[] = {1, 8, 16, 32, 64, 128, 256, 512};
	std::vector<char> out(static_cast<size_t>(kSizes[data[0] & 7]));
	const char *mac = data[0] & 8 ? OWN : PEER;
	const int group = (data[0] >> 4) & 3;
	const std::vector<std::string> part = parts_of(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
	const std::string cap_path = std::string("/tmp/") + PEER + ".cap";
	put_file(cap_path, part[0]);
	put_file(APG_IFNAMES_USED_TMP, part[1]);
	put_file(SDN_FIXTURE_FILE, part[3]);
	// Texts from settings end at their first NUL.
	const std::string rule = part[2].c_str();
	settings(rule);
	sdn_set_ifnames_file_selector(0);

	switch (group) {
	case 0: {
		JsonPtr cap(json_tokener_parse(part[0].c_str()));
		capability_readers(mac, cap.get(), out, rule);
		break;
	}
	case 1:
		allocation(mac, out, rule);
		// The node's own updates, then the readers over what the file
		// then holds.
		update_apg_ifnames_used(1, mac, 52, 4, 1, "wl0.1", 0);
		update_apg_ifnames_used(1, mac, 52, 4, 2, rule.substr(0, 16).c_str(), 0);
		update_apg_ifnames_used(1, mac, 60, 5, 1, "wl0.2", 0);
		update_apg_ifnames_used(0, mac, 52, 4, 1, "wl0.1", 0); // one band
		update_apg_ifnames_used(0, mac, 60, 5, 0, nullptr, 0); // one entry
		allocation(mac, out, rule);
		update_apg_ifnames_used(0, mac, -1, -1, 0, nullptr, 0); // the node
		break;
	case 2:
		rule_lists(mac, rule, out);
		get_wgn_vlan_rl(rule.c_str(), out.data(), static_cast<int>(out.size()));
		is_wgn_auth_mode_supported(rule.c_str());
		is_wl_if(rule.c_str());
		break;
	default: {
		// The profiles applied to the Wi-Fi units.
		json_object *cfg = json_object_new_object();
		apmx_apgx_to_wlxy();
		_sync_apgx_to_wlunit(0, cfg);
		json_object_put(cfg);
		int smart = 0;
		update_fh_smart_connect_x(&smart);
		break;
	}
	}

	for (const std::string &p : {cap_path, std::string(APG_IFNAMES_USED_TMP), std::string(SDN_FIXTURE_FILE),
				     std::string("/tmp/console"), std::string("/tmp/syslog")})
		unlink(p.c_str());
	return 0;
}
