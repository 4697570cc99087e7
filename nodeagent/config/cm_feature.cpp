/*
 * Builds the node's subfeature entries for the check message sent to the master. subfeature_table
 * links each subfeature name to the number exchanged with the master and to its configuration
 * section. cm_getSubfeatureName turns a number back into a name, and append_name relies on it, so
 * a number with no table row adds nothing. cm_addBandType writes the band mix from the settings
 * store into a message object. cm_addDynamicPrivateFeature appends to a JSON array the names that
 * depend on this node's LED capability bits, PoE ports, band count and role.
 */
#include "cm_feature.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cm_agent.h"
#include "cm_log.h"
#include "nvram.h"
#include "sdn_rule.h"
#include "shared.h"

// In table order; the numbers are the master's, so rows are never
// renumbered or reordered.
const subfeature_entry subfeature_table[] = {
	{"basic_2g", 1, 1},
	{"basic_5g", 2, 1},
	{"basic_5g1", 3, 1},
	{"basic_b4", 4, 1},
	{"channel_2g", 5, 1},
	{"channel_5g", 6, 1},
	{"channel_5g1", 7, 1},
	{"channel_b4", 8, 1},
	{"macfilter_2g", 9, 1},
	{"macfilter_5g", 10, 1},
	{"macfilter_5g1", 11, 1},
	{"macfilter_b4", 12, 1},
	{"radius_2g", 13, 1},
	{"radius_5g", 14, 1},
	{"radius_5g1", 15, 1},
	{"radius_b4", 16, 1},
	{"timesched_2g", 17, 1},
	{"timesched_5g", 18, 1},
	{"timesched_5g1", 19, 1},
	{"timesched_b4", 20, 1},
	{"timeschedv2_2g", 223, 4},
	{"timeschedv2_5g", 224, 4},
	{"timeschedv2_5g1", 225, 4},
	{"timeschedv2_b4", 226, 4},
	{"basic_2g_g1", 21, 1},
	{"basic_5g_g1", 22, 1},
	{"basic_5g1_g1", 23, 1},
	{"basic_b4_g1", 24, 1},
	{"macfilter_2g_g1", 25, 1},
	{"macfilter_5g_g1", 26, 1},
	{"macfilter_5g1_g1", 27, 1},
	{"macfilter_b4_g1", 28, 1},
	{"basic_2g_g2", 29, 1},
	{"basic_5g_g2", 30, 1},
	{"basic_5g1_g2", 31, 1},
	{"basic_b4_g2", 32, 1},
	{"macfilter_2g_g2", 33, 1},
	{"macfilter_5g_g2", 34, 1},
	{"macfilter_5g1_g2", 35, 1},
	{"macfilter_b4_g2", 36, 1},
	{"basic_2g_g3", 37, 1},
	{"basic_5g_g3", 38, 1},
	{"basic_5g1_g3", 39, 1},
	{"basic_b4_g3", 40, 1},
	{"macfilter_2g_g3", 41, 1},
	{"macfilter_5g_g3", 42, 1},
	{"macfilter_5g1_g3", 43, 1},
	{"macfilter_b4_g3", 44, 1},
	{"advanced_2g", 77, 1},
	{"advanced_5g", 78, 1},
	{"advanced_5g1", 79, 1},
	{"advanced_b4", 80, 1},
	{"advanced_2g_g1", 81, 1},
	{"advanced_2g_g2", 82, 1},
	{"advanced_2g_g3", 83, 1},
	{"advanced_5g_g1", 88, 1},
	{"advanced_5g_g2", 89, 1},
	{"advanced_5g_g3", 90, 1},
	{"advanced_5g1_g1", 95, 1},
	{"advanced_5g1_g2", 96, 1},
	{"advanced_5g1_g3", 97, 1},
	{"advanced_b4_g1", 102, 1},
	{"advanced_b4_g2", 103, 1},
	{"advanced_b4_g3", 104, 1},
	{"radio_2g", 109, 1},
	{"radio_5g", 110, 1},
	{"radio_5g1", 111, 1},
	{"radio_b4", 112, 1},
	{"router_login", 113, 2},
	{"local_access", 285, 23},
	{"time_zone", 114, 3},
	{"ntp_server", 115, 3},
	{"telnet_server", 116, 3},
	{"ssh_server", 117, 3},
	{"log_server", 118, 5},
	{"location", 119, 4},
	{"misc", 120, 4},
	{"rootcerts", 409, 4},
	{"feedback", 121, 6},
	{"diagnostic", 122, 7},
	{"backhalctrl", 123, 8},
	{"backhalctrl_eap", 124, 8},
	{"smart_connect", 125, 1},
	{"central_led", 126, 10},
	{"roaming_assistant", 128, 1},
	{"roaming_assistant_2g", 129, 1},
	{"roaming_assistant_5g", 130, 1},
	{"roaming_assistant_5g1", 131, 1},
	{"roaming_assistant_b4", 132, 1},
	{"region", 133, 9},
	{"bsd_steering_policy_2g", 134, 1},
	{"bsd_steering_policy_5g", 135, 1},
	{"bsd_steering_policy_5g_x", 138, 1},
	{"bsd_steering_policy_5g1", 136, 1},
	{"bsd_steering_policy_5g1_x", 139, 1},
	{"bsd_steering_policy_b4", 137, 1},
	{"bsd_sta_select_policy_2g", 140, 1},
	{"bsd_sta_select_policy_5g", 141, 1},
	{"bsd_sta_select_policy_5g_x", 144, 1},
	{"bsd_sta_select_policy_5g1", 142, 1},
	{"bsd_sta_select_policy_5g1_x", 145, 1},
	{"bsd_sta_select_policy_b4", 143, 1},
	{"bsd_if_select_2g", 146, 1},
	{"bsd_if_select_5g", 147, 1},
	{"bsd_if_select_5g_x", 150, 1},
	{"bsd_if_select_5g1", 148, 1},
	{"bsd_if_select_5g1_x", 151, 1},
	{"bsd_if_select_b4", 149, 1},
	{"bsd_if_qualify_2g", 152, 1},
	{"bsd_if_qualify_5g", 153, 1},
	{"bsd_if_qualify_5g_x", 156, 1},
	{"bsd_if_qualify_5g1", 154, 1},
	{"bsd_if_qualify_5g1_x", 157, 1},
	{"bsd_if_qualify_b4", 155, 1},
	{"bsd_bounce_detect", 158, 1},
	{"bsd_bounce_detect_x", 159, 1},
	{"wps", 160, 1},
	{"reboot_schedule", 161, 3},
	{"vlan_rulelist", 171, 1},
	{"ap_wifi_rl", 286, 27},
	{"ap_lanif_rl", 287, 33},
	{"vlan_rl", 290, 28},
	{"sdn_rl", 289, 29},
	{"subnet_rl", 292, 30},
	{"vlan_trunk_rl", 288, 31},
	{"radius_list", 291, 32},
	{"apg0_param", 293, 26},
	{"apg1_param", 294, 26},
	{"apg2_param", 295, 26},
	{"apg3_param", 296, 26},
	{"apg4_param", 297, 26},
	{"apg5_param", 298, 26},
	{"apg6_param", 299, 26},
	{"apg7_param", 300, 26},
	{"apg8_param", 301, 26},
	{"apg9_param", 302, 26},
	{"apg10_param", 303, 26},
	{"apg11_param", 304, 26},
	{"apg12_param", 305, 26},
	{"apg13_param", 306, 26},
	{"apg14_param", 307, 26},
	{"apg15_param", 308, 26},
	{"apg16_param", 309, 26},
	{"apg17_param", 310, 26},
	{"apg18_param", 311, 26},
	{"apg19_param", 312, 26},
	{"apg20_param", 313, 26},
	{"apg21_param", 314, 26},
	{"apg22_param", 315, 26},
	{"apg23_param", 316, 26},
	{"apg24_param", 317, 26},
	{"apg25_param", 318, 26},
	{"apg26_param", 319, 26},
	{"apg27_param", 320, 26},
	{"apg28_param", 321, 26},
	{"apg29_param", 322, 26},
	{"apg30_param", 323, 26},
	{"apg31_param", 324, 26},
	{"apg32_param", 325, 26},
	{"apg33_param", 326, 26},
	{"apg34_param", 327, 26},
	{"apg35_param", 328, 26},
	{"apg36_param", 329, 26},
	{"apg37_param", 330, 26},
	{"apg38_param", 331, 26},
	{"apg39_param", 332, 26},
	{"apg40_param", 333, 26},
	{"apg41_param", 334, 26},
	{"apg42_param", 335, 26},
	{"apg43_param", 336, 26},
	{"apg44_param", 337, 26},
	{"apg45_param", 338, 26},
	{"apg46_param", 339, 26},
	{"apg47_param", 340, 26},
	{"apg48_param", 341, 26},
	{"apg49_param", 342, 26},
	{"apg50_param", 343, 26},
	{"apg51_param", 344, 26},
	{"apg52_param", 345, 26},
	{"apg53_param", 346, 26},
	{"apg54_param", 347, 26},
	{"apg55_param", 348, 26},
	{"apg56_param", 349, 26},
	{"apg57_param", 350, 26},
	{"apg58_param", 351, 26},
	{"apg59_param", 352, 26},
	{"apg60_param", 353, 26},
	{"apg61_param", 354, 26},
	{"apg62_param", 355, 26},
	{"apg63_param", 356, 26},
	{"apg64_param", 357, 26},
	{"apm1_param", 358, 45},
	{"apm2_param", 359, 45},
	{"apm3_param", 360, 45},
	{"apm4_param", 361, 45},
	{"apm5_param", 362, 45},
	{"apm6_param", 363, 45},
	{"apm7_param", 364, 45},
	{"apm8_param", 365, 45},
	{"apm9_param", 366, 45},
	{"apm10_param", 367, 45},
	{"guest_misc_2g_g1", 172, 1},
	{"guest_misc_2g_g2", 173, 1},
	{"guest_misc_2g_g3", 174, 1},
	{"guest_misc_5g_g1", 175, 1},
	{"guest_misc_5g_g2", 176, 1},
	{"guest_misc_5g_g3", 177, 1},
	{"guest_misc_5g1_g1", 178, 1},
	{"guest_misc_5g1_g2", 179, 1},
	{"guest_misc_5g1_g3", 180, 1},
	{"guest_misc_b4_g1", 181, 1},
	{"guest_misc_b4_g2", 182, 1},
	{"guest_misc_b4_g3", 183, 1},
	{"guest_misc_2g_g4", 184, 1},
	{"guest_misc_2g_g5", 185, 1},
	{"guest_misc_2g_g6", 186, 1},
	{"guest_misc_2g_g7", 187, 1},
	{"guest_misc_5g_g4", 188, 1},
	{"guest_misc_5g_g5", 189, 1},
	{"guest_misc_5g_g6", 190, 1},
	{"guest_misc_5g_g7", 191, 1},
	{"guest_misc_5g1_g4", 192, 1},
	{"guest_misc_5g1_g5", 193, 1},
	{"guest_misc_5g1_g6", 194, 1},
	{"guest_misc_5g1_g7", 195, 1},
	{"guest_misc_b4_g4", 196, 1},
	{"guest_misc_b4_g5", 197, 1},
	{"guest_misc_b4_g6", 198, 1},
	{"guest_misc_b4_g7", 199, 1},
	{"lp55xx_led", 127, 13},
	{"bw_160_2g", 162, 1},
	{"bw_160_5g", 163, 1},
	{"bw_160_5g1", 164, 1},
	{"bw_160_b4", 165, 1},
	{"he_features_2g", 166, 1},
	{"he_features_5g", 167, 1},
	{"he_features_5g1", 168, 1},
	{"he_features_b4", 169, 1},
	{"acs_dfs", 170, 1},
	{"11ax_2g", 206, 1},
	{"11ax_5g", 207, 1},
	{"11ax_5g1", 208, 1},
	{"11ax_b4", 209, 1},
	{"ofdma_2g", 210, 1},
	{"ofdma_5g", 211, 1},
	{"ofdma_5g1", 212, 1},
	{"ofdma_b4", 213, 1},
	{"be_ofdma_b1", 214, 1},
	{"be_ofdma_b2", 215, 1},
	{"be_ofdma_b3", 216, 1},
	{"be_ofdma_b4", 217, 1},
	{"be_mumimo_b1", 218, 1},
	{"be_mumimo_b2", 219, 1},
	{"be_mumimo_b3", 220, 1},
	{"be_mumimo_b4", 221, 1},
	{"rssi_method", 200, 1},
	{"force_topology", 201, 19},
	{"link_aggregation", 202, 14},
	{"connection_diagnostic", 203, 4},
	{"ctrl_led", 204, 15},
	{"halorgb", 205, 16},
	{"sta_bind_ap", 222, 17},
	{"bw_limiter", 227, 21},
	{"bw_limiter_2g_g1", 228, 21},
	{"bw_limiter_2g_g2", 229, 21},
	{"bw_limiter_2g_g3", 230, 21},
	{"bw_limiter_5g_g1", 231, 21},
	{"bw_limiter_5g_g2", 232, 21},
	{"bw_limiter_5g_g3", 233, 21},
	{"bw_limiter_5g1_g1", 234, 21},
	{"bw_limiter_5g1_g2", 235, 21},
	{"bw_limiter_5g1_g3", 236, 21},
	{"bw_limiter_b4_g1", 237, 21},
	{"bw_limiter_b4_g2", 238, 21},
	{"bw_limiter_b4_g3", 239, 21},
	{"bw_limiter_2g_g4", 240, 21},
	{"bw_limiter_2g_g5", 241, 21},
	{"bw_limiter_2g_g6", 242, 21},
	{"bw_limiter_2g_g7", 243, 21},
	{"bw_limiter_5g_g4", 244, 21},
	{"bw_limiter_5g_g5", 245, 21},
	{"bw_limiter_5g_g6", 246, 21},
	{"bw_limiter_5g_g7", 247, 21},
	{"bw_limiter_5g1_g4", 248, 21},
	{"bw_limiter_5g1_g5", 249, 21},
	{"bw_limiter_5g1_g6", 250, 21},
	{"bw_limiter_5g1_g7", 251, 21},
	{"bw_limiter_b4_g4", 252, 21},
	{"bw_limiter_b4_g5", 253, 21},
	{"bw_limiter_b4_g6", 254, 21},
	{"bw_limiter_b4_g7", 255, 21},
	{"radius_b1_g1", 256, 1},
	{"radius_b1_g2", 257, 1},
	{"radius_b1_g3", 258, 1},
	{"radius_b2_g1", 259, 1},
	{"radius_b2_g2", 260, 1},
	{"radius_b2_g3", 261, 1},
	{"radius_b3_g1", 262, 1},
	{"radius_b3_g2", 263, 1},
	{"radius_b3_g3", 264, 1},
	{"radius_b4_g1", 265, 1},
	{"radius_b4_g2", 266, 1},
	{"radius_b4_g3", 267, 1},
	{"radius_b1_g4", 268, 1},
	{"radius_b1_g5", 269, 1},
	{"radius_b1_g6", 270, 1},
	{"radius_b1_g7", 271, 1},
	{"radius_b2_g4", 272, 1},
	{"radius_b2_g5", 273, 1},
	{"radius_b2_g6", 274, 1},
	{"radius_b2_g7", 275, 1},
	{"radius_b3_g4", 276, 1},
	{"radius_b3_g5", 277, 1},
	{"radius_b3_g6", 278, 1},
	{"radius_b3_g7", 279, 1},
	{"radius_b4_g4", 280, 1},
	{"radius_b4_g5", 281, 1},
	{"radius_b4_g6", 282, 1},
	{"radius_b4_g7", 283, 1},
	{"twt_b1", 368, 1},
	{"twt_b2", 369, 1},
	{"twt_b3", 370, 1},
	{"twt_b4", 371, 1},
	{"channel_plan", 372, 25},
	{"channel_set_b1", 373, 25},
	{"channel_set_b2", 374, 25},
	{"channel_set_b3", 375, 25},
	{"channel_set_b4", 376, 25},
	{"moca", 377, 34},
	{"privacy_policy", 380, 35},
	{"poe1_enable", 381, 36},
	{"poe2_enable", 382, 36},
	{"poe3_enable", 383, 36},
	{"poe4_enable", 384, 36},
	{"poe5_enable", 385, 36},
	{"poe6_enable", 386, 36},
	{"poe7_enable", 387, 36},
	{"poe8_enable", 388, 36},
	{"poe1_priority", 389, 37},
	{"poe2_priority", 390, 37},
	{"poe3_priority", 391, 37},
	{"poe4_priority", 392, 37},
	{"poe4_priority", 392, 37},
	{"poe5_priority", 393, 37},
	{"poe6_priority", 394, 37},
	{"poe7_priority", 395, 37},
	{"poe8_priority", 396, 37},
	{"poe1_limit", 397, 38},
	{"poe2_limit", 398, 38},
	{"poe3_limit", 399, 38},
	{"poe4_limit", 400, 38},
	{"poe5_limit", 401, 38},
	{"poe6_limit", 402, 38},
	{"poe7_limit", 403, 38},
	{"poe8_limit", 404, 38},
	{"tx_power_b1", 405, 1},
	{"tx_power_b2", 406, 1},
	{"tx_power_b3", 407, 1},
	{"tx_power_b3", 408, 1},
	{"mld", 379, 46},
	{"mlo", 378, 41},
	{"mld", 379, 41},
	{"11be_b1", 410, 1},
	{"11be_b2", 411, 1},
	{"11be_b3", 412, 1},
	{"11be_b4", 413, 1},
	{"11be_b1_g1", 414, 1},
	{"11be_b2_g1", 415, 1},
	{"11be_b3_g1", 416, 1},
	{"11be_b4_g1", 417, 1},
	{"11be_b1_g2", 418, 1},
	{"11be_b2_g2", 419, 1},
	{"11be_b3_g2", 420, 1},
	{"11be_b4_g2", 421, 1},
	{"11be_b1_g3", 422, 1},
	{"11be_b2_g3", 423, 1},
	{"11be_b3_g3", 424, 1},
	{"11be_b4_g3", 425, 1},
	{"11be_b1_g4", 426, 1},
	{"11be_b2_g4", 427, 1},
	{"11be_b3_g4", 428, 1},
	{"11be_b4_g4", 429, 1},
	{"11be_b1_g5", 430, 1},
	{"11be_b2_g5", 431, 1},
	{"11be_b3_g5", 432, 1},
	{"11be_b4_g5", 433, 1},
	{"11be_b1_g6", 434, 1},
	{"11be_b2_g6", 435, 1},
	{"11be_b3_g6", 436, 1},
	{"11be_b4_g6", 437, 1},
	{"11be_b1_g7", 438, 1},
	{"11be_b2_g7", 439, 1},
	{"11be_b3_g7", 440, 1},
	{"11be_b4_g7", 441, 1},
	{"new_eula", 442, 42},
	{"ra_rssi_b1", 443, 1},
	{"ra_rssi_b2", 444, 1},
	{"ra_rssi_b3", 445, 1},
	{"ra_rssi_b4", 446, 1},
	{"dis_11b_b1", 447, 1},
	{"dis_11b_b2", 448, 1},
	{"dis_11b_b3", 449, 1},
	{"dis_11b_b4", 450, 1},
	{"led_night_mode", 451, 4},
	{"afc", 452, 47},
	{nullptr, 0, 0},
};

// Maps each led_ctrl_cap bit to the subfeature it enables: 0x1 gives 126 (central_led), 0x2 gives
// 127 (lp55xx_led), 0x4 and 0x8 both give 204 (ctrl_led), and 0x10 gives 205 (halorgb). The row
// with bit 0 ends the scan in cm_addDynamicPrivateFeature, so any row placed after it is never
// read.
const led_ctrl_feature led_ctrl_feature_table[] = {
	{0x1, 126}, {0x2, 127}, {0x4, 204}, {0x8, 204}, {0x10, 205}, {0, 0},
};

namespace {

// Counts the table's rows at compile time. Adding or removing a row in subfeature_table without
// changing CM_SUBFEATURE_ROWS in the header stops the build; the + 1 is the closing nullptr row.
static_assert(sizeof(subfeature_table) / sizeof(subfeature_table[0]) == CM_SUBFEATURE_ROWS + 1,
	      "subfeature table rows");

// The per-band lists of the private features, by band position; each ends
// with 0.
const int kRadioFt[] = {109, 110, 111, 112, 0};
// Band positions 0 to 3 map to entries 0 to 3 of each list. The closing 0 is what append_band_list
// stops on when bandNum is larger than the list, as with kRadioFt (109 radio_2g to 112 radio_b4).
const int kTxPowerFt[] = {405, 406, 407, 408, 0};
// 373 to 376 are channel_set_b1 to channel_set_b4; channel_plan (372) is appended separately,
// whatever the role.
const int kChannelSetFt[] = {373, 374, 375, 376, 0};
// 443 to 446 are ra_rssi_b1 to ra_rssi_b4.
const int kRaRssiFt[] = {443, 444, 445, 446, 0};

// Adds the name of id to array as a new JSON string. An id with no table row is skipped without a
// log, so a wrong number quietly drops out of the message.
void append_name(json_object *array, int id)
{
	const char *name = cm_getSubfeatureName(id);
	if (name)
		json_object_array_add(array, json_object_new_string(name));
}

// Appends the names of list[0] to list[bandNum - 1] in order. With the four-entry lists here,
// bandNum 5 appends four names, then logs label[4] is 0 and returns. A bandNum of 0 or less
// appends nothing.
void append_band_list(json_object *array, const int *list, int bandNum, const char *label)
{
	for (int i = 0; i < bandNum; ++i) {
		if (list[i] == 0) {
			CM_LOG("%s[%d] is 0, band num(%d)\n", label, i, bandNum);
			return;
		}
		append_name(array, list[i]);
	}
}

} // namespace

// Scans the table linearly, about four hundred rows per call, until the row with a nullptr name.
// It returns a pointer into the constant table, which stays valid for the life of the program.
const char *cm_getSubfeatureName(int id)
{
	// 0 is the terminator of the per-band and LED lists and never a subfeature number, so it is
	// turned away without a scan.
	if (id == 0)
		return nullptr;
	for (const subfeature_entry *e = subfeature_table; e->name; ++e)
		if (e->id == id)
			return e->name;
	return nullptr;
}

// Translates a band_type setting (0 to 5, as written by update_band_type) into the fixed BAND_TYPE
// value the message carries; for example, band_type 2 gives 13. Any other value, negative ones
// included, gives 0.
int64_t cm_bandTypeBits(int bandType)
{
	switch (bandType) {
	case 0: return 1;
	case 1: return 3;
	case 2: return 13;
	case 3: return 19;
	case 4: return 29;
	case 5: return 101;
	default: return 0;
	}
}

// Writes BAND_TYPE and one SUBFT_BASIC_BAND_<i> entry per usable Wi-Fi unit into msg; a null msg
// does nothing. json_object_object_add replaces any existing key of the same name.
void cm_addBandType(json_object *msg)
{
	if (!msg)
		return;
	json_object_object_add(msg, "BAND_TYPE", json_object_new_int64(cm_bandTypeBits(nvram_get_int("band_type"))));
	// Skips units 3 and above 4, and units whose wl<i>_nband is unset, the same rule as
	// skip_wl_unit. Entries can therefore exist only for units 0, 1, 2 and 4.
	for (int i = 0; i < num_of_wl_if(); ++i) {
		// One 32-byte buffer is reused for all three names; the longest one built here,
		// SUBFT_BASIC_BAND_4, is 18 characters.
		char key[32];
		std::snprintf(key, sizeof(key), "wl%d_nband", i);
		if (i == 3 || i > 4 || !nvram_get(key))
			continue;
		std::snprintf(key, sizeof(key), "wl%d_nband_type", i);
		const int type = nvram_get_int(key);
		// Example: wl1_nband_type holding 1 adds "SUBFT_BASIC_BAND_1": 1.
		std::snprintf(key, sizeof(key), "%s%d", "SUBFT_BASIC_BAND_", i);
		json_object_object_add(msg, key, json_object_new_int(type));
	}
}

// Appends names in a fixed order: LED entries, channel_plan, the PoE entries of each port, then in
// node role the four per-band lists. bandNum bounds only the per-band lists; any role other than
// CM_ROLE_NODE stops after the PoE entries.
void cm_addDynamicPrivateFeature(json_object *array, int bandNum, int role)
{
	if (!array) {
		CM_LOG("ftArray is NULL\n");
		return;
	}
	// Only a positive led_ctrl_cap is read; 0, a missing setting and negative values add no LED
	// names. Example: led_ctrl_cap 17 (0x11) adds central_led and halorgb.
	const int ledCap = nvram_get_int("led_ctrl_cap");
	if (ledCap > 0) {
		for (const led_ctrl_feature *r = led_ctrl_feature_table; r->bit; ++r)
			if (static_cast<uint32_t>(ledCap) & r->bit)
				append_name(array, r->subfeature);
	}
	// channel_plan is added regardless of hardware and role.
	append_name(array, 372); // channel_plan
	phy_port_mapping ports;
	// A nonzero return from get_phy_port_mapping skips every PoE entry; ports is read only on
	// success.
	if (get_phy_port_mapping(&ports) == 0) {
		// Clamps the reported count to 0..PHY_PORT_MAX, so a bad count cannot index past
		// ports.port.
		const int n = ports.count < 0 ? 0 : (ports.count > PHY_PORT_MAX ? PHY_PORT_MAX : ports.count);
		for (int p = 0; p < n; ++p) {
			// Only ports whose cap includes PHY_PORT_CAP_POE add entries.
			if (!(ports.port[p].cap & PHY_PORT_CAP_POE))
				continue;
			const int k = ports.port[p].index;
			// Port indexes outside 1..8 have no table rows and are skipped.
			if (k < 1 || k > 8)
				continue;
			// Each of the three PoE groups is eight consecutive numbers, so port k gives 380+k,
			// 388+k and 396+k. For example, k = 3 adds poe3_enable (383), poe3_priority (391) and
			// poe3_limit (399).
			append_name(array, 380 + k);
			append_name(array, 388 + k);
			append_name(array, 396 + k);
		}
	}
	// The radio, transmit-power, channel-set and RSSI entries are sent only in node role. Each
	// list stops at its own 0 on its own terms.
	if (role == CM_ROLE_NODE) {
		append_band_list(array, kRadioFt, bandNum, "radioFt");
		append_band_list(array, kTxPowerFt, bandNum, "txPowerFt");
		append_band_list(array, kChannelSetFt, bandNum, "channelSetFt");
		append_band_list(array, kRaRssiFt, bandNum, "raRssiFt");
	}
}
