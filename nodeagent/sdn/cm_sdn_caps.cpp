// Capability objects of this node and the readers of any node's capability.
#include "cm_sdn_caps.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cm_sdn_util.h"

using namespace sdn_detail;

namespace {

// One capability member of a node: for this node's own MAC, built afresh
// by builder (when given), else taken from the file in dir. holder keeps it
// alive.
json_object *cap_member(const char *mac, const char *dir, const char *id,
			json_object *(*builder)(json_object *), JsonPtr &holder)
{
	// For this node's own MAC the member is rebuilt from live data instead of read from a file, so
	// a stale or missing file does not matter for self. The built part is wrapped under id, which
	// gives holder the same shape a capability file has.
	if (builder && is_own(mac)) {
		JsonPtr part(json_object_new_object());
		if (!part || !builder(part.get()))
			return nullptr;
		holder.reset(json_object_new_object());
		if (!holder)
			return nullptr;
		// json_object_object_add hands ownership of raw to holder, so the returned pointer stays
		// valid only while the caller keeps holder alive.
		json_object *raw = part.release();
		json_object_object_add(holder.get(), id, raw);
		return raw;
	}
	// For other nodes, or when no builder is given, the whole file is read and the member looked
	// up. A missing file or member gives null.
	holder = read_cap_file(dir, mac);
	return get(holder.get(), id);
}


// The first band member of "wifi_band" (in member order) that has "band"
// and whose band bits contain mask.
json_object *band_entry(json_object *cap26, int mask)
{
	json_object *bands = get(cap26, "wifi_band");
	if (!bands || !json_object_is_type(bands, json_type_object))
		return nullptr;
	// The first match wins, so when the bits of several entries contain mask, member order decides
	// which entry is returned.
	json_object_object_foreach(bands, key, val)
	{
		(void)key;
		json_object *b = get(val, "band");
		if (b && contains_mask(as_int(b), mask))
			return val;
	}
	return nullptr;
}

// The virtual interface of a band entry with that subunit.
json_object *vif_by_subunit(json_object *entry, int subunit)
{
	json_object *vifs = get(entry, "vif");
	if (!vifs || !json_object_is_type(vifs, json_type_object))
		return nullptr;
	json_object_object_foreach(vifs, key, val)
	{
		(void)key;
		json_object *p = get(val, "prefix");
		int s = 0;
		// Entries whose prefix does not parse, or that have no prefix, are skipped rather than
		// treated as subunit 0.
		if (p && prefix_subunit(as_text(p), nullptr, &s) && s == subunit)
			return val;
	}
	return nullptr;
}

// The names (or prefixes) of a band entry's virtual interfaces of a type.
std::vector<std::string> wificap_names(json_object *cap26, int band, int type, bool type0_any,
				       int use_prefix)
{
	std::vector<std::string> out;
	json_object *vifs = get(band_entry(cap26, band), "vif");
	if (!vifs || !json_object_is_type(vifs, json_type_object))
		return out;
	json_object_object_foreach(vifs, key, val)
	{
		json_object *t = get(val, "type");
		// Type 0 with type0_any set matches every entry that has a "type"; otherwise the type must
		// be equal. For example, type 0 with type0_any false keeps only entries whose type is 0.
		if (!t || ((type != 0 || !type0_any) && as_int(t) != type))
			continue;
		// With use_prefix 1 each entry's "prefix" is listed and entries without one are dropped;
		// any other value lists the member key.
		if (use_prefix == 1) {
			json_object *p = get(val, "prefix");
			if (!p)
				continue;
			out.push_back(as_text(p));
		} else
			out.push_back(key);
	}
	return out;
}

char *wificap_ifnames(const char *dir, const char *mac, int band, int type, char *out, int len,
		      int use_prefix, bool type0_any)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	// holder owns the band member for the rest of this call, so the name list is built before
	// holder goes out of scope.
	json_object *cap26 = cap_member(mac, dir, "26", gen_wifi_band_cap, holder);
	return list_result(out, len, wificap_names(cap26, band, type, type0_any, use_prefix));
}


// The "type" of the virtual interface of a subunit on the first band entry
// whose bits contain band.
json_object *vif_type(json_object *cap26, int band, int subunit)
{
	return get(vif_by_subunit(band_entry(cap26, band), subunit), "type");
}

int feature_bit(const char *dir, const char *mac, long long bit)
{
	// Feature bits are always read from the file, even for this node's own MAC.
	JsonPtr cap = read_cap_file(dir, mac);
	json_object *v = get(cap.get(), "4");
	// Any bit of the mask being set gives 1; a missing file or member gives 0.
	return v && (json_object_get_int64(v) & bit) ? 1 : 0;
}

} // namespace

extern "C" json_object *gen_wifi_band_cap(json_object *obj)
{
	if (!obj)
		return nullptr;
	std::vector<wifi_band_cap_record> bands(SDN_WIFI_BANDS);
	int count = 0;
	// When no band records come back, obj is left untouched and null is returned.
	if (!get_wifi_band_cap(bands.data(), SDN_WIFI_BANDS, &count) || count <= 0)
		return nullptr;
	// The reported count is clamped so that a larger count never reads past the vector.
	count = bounded(count, SDN_WIFI_BANDS);
	JsonPtr wifi(json_object_new_object());
	if (!wifi)
		return nullptr;
	for (int i = 0; i < count; ++i) {
		const wifi_band_cap_record &b = bands[static_cast<size_t>(i)];
		JsonPtr band(json_object_new_object()), vif(json_object_new_object());
		if (!band || !vif)
			continue;
		const int nv = bounded(b.count, SDN_BAND_VIFS);
		for (int k = 0; k < nv; ++k) {
			const std::string prefix = FIELD(b.vifs[k].prefix);
			json_object *one = json_object_new_object();
			if (!one)
				continue;
			json_object_object_add(one, "type", new_num_text(b.vifs[k].type));
			json_object_object_add(one, "prefix", new_text(prefix));
			// Members are keyed by prefix, and json-c replaces an existing key, so two records
			// with the same prefix leave only the later one.
			json_object_object_add(vif.get(), prefix.c_str(), one);
		}
		// A band with no virtual interfaces is dropped; its objects are freed by their holders.
		// Because names use the record position, skipping one leaves a gap: band1, band3.
		if (nv == 0)
			continue;
		json_object_object_add(band.get(), "band", new_num_text(b.band));
		json_object_object_add(band.get(), "count", new_num_text(nv));
		json_object_object_add(band.get(), "vif", vif.release());
		// Keys come from the record position i+1, not from the band bits.
		json_object_object_add(wifi.get(), ("band" + std::to_string(i + 1)).c_str(), band.release());
	}
	json_object_object_add(obj, "wifi_band", wifi.release());
	return obj;
}

namespace {

json_object *gen_port_cap(json_object *obj, int kind)
{
	if (!obj)
		return nullptr;
	JsonPtr ports(json_object_new_object());
	if (!ports)
		return nullptr;
	std::vector<eth_port_cap_record> recs(SDN_ETH_PORTS);
	int count = 0;
	// If the port query fails, ports is freed by its holder, obj is left untouched and null is
	// returned.
	if (!get_eth_port_cap(kind, recs.data(), SDN_ETH_PORTS, &count) || count <= 0)
		return nullptr;
	count = bounded(count, SDN_ETH_PORTS);
	const bool lan = kind == 2;
	for (int i = 0; i < count; ++i) {
		const eth_port_cap_record &p = recs[static_cast<size_t>(i)];
		json_object *one = json_object_new_object();
		if (!one)
			continue;
		json_object_object_add(one, "index", new_num_text(p.index));
		json_object_object_add(one, "ifname", new_text(FIELD(p.ifname)));
		json_object_object_add(one, "phy_port_id", new_num_text(p.phy_port_id));
		// Only LAN entries (kind 2) carry "ext_port_id".
		if (lan)
			json_object_object_add(one, "ext_port_id", new_num_text(p.ext_port_id));
		json_object_object_add(one, "label_name", new_text(FIELD(p.label_name)));
		json_object_object_add(one, "max_rate", new_num_text(p.max_rate));
		// Keys come from each port's own index, so a later record with the same index replaces the
		// earlier one.
		json_object_object_add(ports.get(), ((lan ? "lan" : "wan") + std::to_string(p.index)).c_str(), one);
	}
	json_object_object_add(obj, lan ? "lan_port" : "wan_port", ports.release());
	return obj;
}

} // namespace

extern "C" json_object *gen_lan_port_cap(json_object *obj)
{
	return gen_port_cap(obj, 2);
}

extern "C" json_object *gen_wan_port_cap(json_object *obj)
{
	return gen_port_cap(obj, 1);
}

extern "C" char *get_wificap_ifnames(const char *mac, int band, int type, char *out, int len, int use_prefix)
{
	// This reader uses the tmp capability files, and type 0 matches any type there.
	return wificap_ifnames(kCapTmp, mac, band, type, out, len, use_prefix, true);
}

extern "C" char *get_wificap_ifnames_2(const char *mac, int band, int type, char *out, int len, int use_prefix)
{
	// This reader uses the jffs capability files, and type 0 matches only type-0 interfaces.
	return wificap_ifnames(kCapJffs, mac, band, type, out, len, use_prefix, false);
}

extern "C" char *get_wificap_all_ifnames(const char *mac, int type, char *out, int len, int use_prefix)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	// Each band's list comes from get_wificap_ifnames, so the tmp files and the rule that type 0
	// matches any type apply here too.
	return list_result(out, len, band_lists(512, [&](int bit, char *buf, int size) {
				   return get_wificap_ifnames(mac, bit, type, buf, size, use_prefix);
			   }));
}

extern "C" char *get_wificap_ifname_from_wlprefix(const char *mac, const char *prefix, char *out, int len)
{
	if (empty(mac) || empty(prefix) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	// Every band entry is searched, and the first interface whose prefix equals prefix gives the
	// name.
	json_object *bands = get(cap_member(mac, kCapTmp, "26", gen_wifi_band_cap, holder), "wifi_band");
	if (!bands || !json_object_is_type(bands, json_type_object))
		return nullptr;
	json_object_object_foreach(bands, bkey, bval)
	{
		(void)bkey;
		json_object *vifs = get(bval, "vif");
		if (!vifs || !json_object_is_type(vifs, json_type_object))
			continue;
		json_object_object_foreach(vifs, key, val)
		{
			json_object *p = get(val, "prefix");
			if (p && as_text(p) == prefix) {
				// A name of len characters or more gives null, so a truncated name is never
				// returned.
				if (std::strlen(key) >= static_cast<size_t>(len))
					return nullptr; // a name that does not fit is no name
				return put(out, len, key);
			}
		}
	}
	return nullptr;
}

extern "C" int get_wifi_band_by_ifname(const char *mac, const char *ifname)
{
	if (empty(mac) || empty(ifname))
		return 0;
	// Only type-1 interfaces are searched, and the first bit of band_bit_table whose list holds
	// the exact name is returned. A name that falls beyond what fits in 512 bytes is not found.
	for (int bit : band_bit_table) {
		char buf[512];
		if (!get_wificap_ifnames(mac, bit, 1, buf, 512, 0))
			continue;
		for (const std::string &w : words(field(buf, sizeof(buf))))
			if (w == ifname)
				return bit;
	}
	return 0;
}

extern "C" int check_apg_vif_type(json_object *cap26, int band, int subunit, int type_mask)
{
	// A band of 0 or a subunit below 1 gives 0, the same result as a missing type.
	if (!cap26 || band == 0 || subunit < 1)
		return 0;
	json_object *t = vif_type(cap26, band, subunit);
	return t && contains_mask(as_int(t), type_mask) ? 1 : 0;
}

extern "C" int get_apg_vif_type(json_object *cap26, int band, int subunit)
{
	if (!cap26 || band == 0 || subunit < 1)
		return 0;
	json_object *t = vif_type(cap26, band, subunit);
	return t ? as_int(t) : 0;
}

// *out is cleared first, so callers see 0 on every failure. Unlike the two functions above, band 0
// is not rejected here.
extern "C" int get_apg_vif_status(json_object *cap26, int band, int subunit, int *out)
{
	if (out)
		*out = 0;
	if (!cap26 || subunit < 1)
		return -1;
	json_object *t = vif_type(cap26, band, subunit);
	if (!t)
		return -1;
	if (out)
		*out = as_int(t);
	return 0;
}

extern "C" char *get_lancap_ifname_from_portindex(const char *mac, int port_index, char *out, int len)
{
	if (empty(mac) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr holder;
	// For this node the LAN port member is built live through gen_lan_port_cap; for others it is
	// read from the tmp file.
	json_object *ports = get(cap_member(mac, kCapTmp, "27", gen_lan_port_cap, holder), "lan_port");
	if (!ports || !json_object_is_type(ports, json_type_object))
		return nullptr;
	json_object_object_foreach(ports, key, val)
	{
		(void)key;
		json_object *i = get(val, "index"), *n = get(val, "ifname");
		// The first port with a matching index decides the result. If that port has no "ifname",
		// null is returned without looking further.
		if (i && as_int(i) == port_index)
			return n ? put(out, len, as_text(n)) : nullptr;
	}
	return nullptr;
}

extern "C" char *get_lanport_cap_ifname(json_object *capability, const char *label, char *out, int len)
{
	if (!capability || empty(label) || !out || len <= 0)
		return nullptr;
	out[0] = 0;
	// Only the first name found for the label is returned.
	std::vector<std::string> names = lan_ifnames_for_label(capability, label, true);
	if (names.empty())
		return nullptr;
	return put(out, len, names[0]);
}


extern "C" char *get_availabel_sdn_idx_cap(const char *mac, char *out, int size)
{
	if (empty(mac) || !out || size <= 0)
		return nullptr;
	out[0] = 0;
	JsonPtr cap = read_cap_file(kCapTmp, mac);
	json_object *v = get(cap.get(), "36");
	if (!v)
		return nullptr;
	// A list that does not fit keeps its whole words: an index cut short
	// would name another index.
	std::string text = as_text(v);
	// With the text "1 2 10" and size 5, cut starts at 4 ('1'), steps back to the space at 3, and
	// the text becomes "1 2". If there is no space before size-1, cut reaches 0 and the text is
	// emptied.
	if (text.size() >= static_cast<size_t>(size)) {
		size_t cut = static_cast<size_t>(size) - 1;
		while (cut > 0 && text[cut] != ' ')
			--cut;
		text.resize(cut);
	}
	return put(out, size, text);
}

extern "C" int get_max_mtlan(const char *mac)
{
	if (empty(mac))
		return -1;
	JsonPtr cap = read_cap_file(kCapTmp, mac);
	json_object *v = get(cap.get(), "35");
	// A missing file or member gives -1, so 0 is a real stored value.
	return v ? as_int(v) : -1;
}

extern "C" int is_sdn_supported(const char *mac)
{
	// The same feature word under "4" is read here, from the tmp file.
	return feature_bit(kCapTmp, mac, 0x8000);
}

extern "C" int is_sdn_supported_2(const char *mac)
{
	return feature_bit(kCapJffs, mac, 0x8000);
}

extern "C" int is_wifi7_supported(const char *mac)
{
	return feature_bit(kCapTmp, mac, 0x800000);
}

extern "C" int is_mlo_supported(const char *mac)
{
	return feature_bit(kCapTmp, mac, 0x100000);
}

extern "C" int is_mlo_bh_fh_supported(const char *mac)
{
	return feature_bit(kCapTmp, mac, 0x200000);
}

extern "C" int is_mlo_bh_fh_supported_2(const char *mac)
{
	return feature_bit(kCapJffs, mac, 0x200000);
}

extern "C" int get_mlo_band(const char *mac)
{
	if (empty(mac))
		return 0;
	// For this node the value is computed live, not read from the file.
	if (is_own(mac))
		return gen_mlo_band(nullptr);
	JsonPtr cap = read_cap_file(kCapTmp, mac);
	json_object *v = get(cap.get(), "40");
	// A missing member gives 0.
	return v ? as_int(v) : 0;
}
