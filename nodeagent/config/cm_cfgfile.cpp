#include "cm_cfgfile.h"

#include <mutex>
#include <unistd.h>
#include <string>

#include "cm_files.h"

namespace {

std::mutex g_fileLock;
// Counts the writes of the file (under g_fileLock): a reader that removes
// the configuration it read removes only that one, never a newer one
// written meanwhile on another thread.
uint64_t g_writes = 0;

// The file holds one configuration message (at most one 32 KiB frame) and
// the service list added to it; anything much larger is not the agent's.
constexpr size_t kMaxCfgFile = 256 * 1024;

} // namespace

json_object *cm_readCfgFile(uint64_t *version)
{
	std::lock_guard<std::mutex> g(g_fileLock);
	if (version)
		*version = g_writes;
	std::string text;
	// The file lies in /tmp: only the agent's own file is read back.
	if (!cm_readOwnFile(CM_CFG_FILE, kMaxCfgFile, &text))
		return nullptr;
	json_tokener *tok = json_tokener_new();
	if (!tok)
		return nullptr;
	json_object *root = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
	// One JSON text, nothing but white space after it.
	const size_t end = json_tokener_get_parse_end(tok);
	const bool whole = json_tokener_get_error(tok) == json_tokener_success &&
			   text.find_first_not_of(" \t\r\n", end) == std::string::npos;
	json_tokener_free(tok);
	if (root && (!whole || !json_object_is_type(root, json_type_object))) {
		json_object_put(root);
		return nullptr;
	}
	return root;
}

bool cm_writeCfgFile(json_object *root, uint64_t *version)
{
	if (!root)
		return false;
	const char *text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN);
	if (!text)
		return false;
	const std::string body(text);
	std::lock_guard<std::mutex> g(g_fileLock);
	// Any local user may keep putting something at the name: the new file
	// takes it from whatever is there, in one step. When it cannot be
	// written (a user filled /tmp) it is kept in memory and read back from
	// there until it can: the master's configuration is taken all the same.
	++g_writes;
	if (version)
		*version = g_writes;
	return cm_keepOwnFile(CM_CFG_FILE, body, 0600);
}

bool cm_haveCfgFile()
{
	std::lock_guard<std::mutex> g(g_fileLock);
	// Something else at the name is no configuration waiting; the next
	// configuration takes the name from it.
	return cm_isOwnFile(CM_CFG_FILE);
}

void cm_removeCfgFile()
{
	std::lock_guard<std::mutex> g(g_fileLock);
	cm_removeOwnFile(CM_CFG_FILE);
}

bool cm_removeCfgFileRead(uint64_t version)
{
	std::lock_guard<std::mutex> g(g_fileLock);
	if (version != g_writes)
		return false;
	cm_removeOwnFile(CM_CFG_FILE);
	return true;
}
