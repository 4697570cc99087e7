/*
 * Takes over the master's location code on the node. cm_Set_location_code stores the
 * configuration's cfg_location_code and passes it through cm_getMappedLocationCode. It copies the
 * code to location_code only when the board's tcode_location_list has a matching row, and reports
 * the outcome through *location_change. The remap table holds only its closing row, so the mapping
 * returns every code unchanged.
 */
#include "cm_location.h"

#include <cstring>

#include "cm_cfgapply_int.h"
#include "cm_log.h"
#include "cm_utils.h"
#include "nvram.h"
#include "shared.h"

namespace {

struct location_remap {
	int model;
	char code[8];
	char newCode[8];
};
// Codes that a board model takes under another name; none in this program.
const location_remap location_code_remap_table[] = {
	{-1, "", ""},
};

#define LOC_LOG(...) cm_log_sw("loc_dbg", "loc_syslog", "cm_Set_location_code", __LINE__, __VA_ARGS__)

} // namespace

std::string cm_getMappedLocationCode(const std::string &code)
{
	const int model = get_model();
	for (const location_remap *r = location_code_remap_table; r->model != -1; ++r)
		if (r->model == model && code == r->code)
			return r->newCode;
	return code;
}

void cm_Set_location_code(json_object *cfgRoot, int *location_change)
{
	json_object *v = nullptr;
	if (!cfgRoot || !json_object_object_get_ex(cfgRoot, "cfg_location_code", &v) ||
	    !json_object_is_type(v, json_type_string))
		return;
	const std::string code(json_object_get_string(v), json_object_get_string_len(v));
	int dummy = 0;
	// Binds to a local variable when the caller passes no pointer, so the later writes need no
	// null checks.
	int &change = location_change ? *location_change : dummy;
	if (code == nvram_get_or_empty("cfg_location_code")) {
		change = 0;
		return;
	}
	// A code that does not fit the board's code table (or carries a NUL) is
	// no location code: nothing is recorded.
	if (code.size() > CM_LOCATION_CODE_MAX || code.find('\0') != std::string::npos) {
		LOC_LOG("refuse cfg_location_code of %zu bytes\n", code.size());
		return;
	}
	// The master's code is recorded before the board check, so change stays 1 even when
	// location_code is left alone.
	cm_applySet("cfg_location_code", code.c_str());
	change = 1;
	const std::string newCode = cm_getMappedLocationCode(code);
	const std::string current = nvram_get_or_empty("location_code");
	LOC_LOG("cfg_location_code = %s, new_location_code = %s, location_code = %s\n\n", code.c_str(),
		newCode.c_str(), current.c_str());
	const tcode_location_s *list = tcode_location_list;
	if (!list) {
		LOC_LOG("no location code list for this board, location_code stays %s\n", current.c_str());
		return;
	}
	const int model = get_model();
	const std::string wanted = cm_getMappedLocationCode(newCode);
	// The list ends at a row with model 0; a row with model -1 matches every board.
	for (const tcode_location_s *row = list; row->model != 0; ++row) {
		if (!row->location) {
			LOC_LOG("location code list unreadable, location_code stays %s\n", current.c_str());
			return;
		}
		if ((row->model == -1 || row->model == model) && wanted == row->location) {
			// An allowed code that already equals location_code keeps change at 1 and writes
			// nothing.
			if (current != newCode) {
				cm_applySet("location_code", newCode.c_str());
				change = 2;
			}
			return;
		}
	}
	LOC_LOG("%s is not allowed on this board, location_code stays %s\n", newCode.c_str(),
		current.c_str());
}
