#include "cm_cfgfile.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "cm_cfgapply.h"

namespace {

std::mutex g_fileLock;

} // namespace

json_object *cm_readCfgFile()
{
	std::lock_guard<std::mutex> g(g_fileLock);
	json_object *root = json_object_from_file(CM_CFG_FILE);
	if (root && !json_object_is_type(root, json_type_object)) {
		json_object_put(root);
		return nullptr;
	}
	return root;
}

bool cm_writeCfgFile(json_object *root)
{
	if (!root)
		return false;
	const char *text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN);
	if (!text)
		return false;
	const std::string body(text);
	std::lock_guard<std::mutex> g(g_fileLock);
	const std::string tmp = std::string(CM_CFG_FILE) + ".tmp";
	const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0)
		return false;
	size_t off = 0;
	bool ok = true;
	while (off < body.size()) {
		const ssize_t n = write(fd, body.data() + off, body.size() - off);
		if (n <= 0) {
			ok = false;
			break;
		}
		off += static_cast<size_t>(n);
	}
	if (close(fd) != 0)
		ok = false;
	if (!ok || rename(tmp.c_str(), CM_CFG_FILE) != 0) {
		unlink(tmp.c_str());
		return false;
	}
	return true;
}

void cm_removeCfgFile()
{
	std::lock_guard<std::mutex> g(g_fileLock);
	unlink(CM_CFG_FILE);
}
