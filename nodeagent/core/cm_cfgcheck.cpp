#include "cm_cfgcheck.h"

#include <json-c/json.h>

#include "cm_cfgfile.h"
#include "cm_log.h"

void cm_checkCfgInfo(const char *text)
{
	json_object *root = text ? json_tokener_parse(text) : nullptr;
	if (!root || !json_object_is_type(root, json_type_object)) {
		CM_LOG("json_tokener_parse err!\n");
		json_object_put(root);
		return;
	}
	if (!cm_writeCfgFile(root))
		CM_LOG("Failed to write the configuration\n");
	json_object_put(root);
}
