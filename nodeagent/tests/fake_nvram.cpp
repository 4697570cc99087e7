// An in-memory settings store for the unit tests: the same interface as the
// node's store, without its files.
#include "fake_nvram.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>

#include "nvram.h"

namespace {

std::mutex g_lock;
std::map<std::string, std::string> g_values;
// Texts handed out stay valid for the life of the process; each distinct
// text is kept once, so reading the same values again and again (a fuzz
// target does it millions of times) does not grow the process.
std::unordered_set<std::string> g_handed;

const char *hand_out(const std::string &v)
{
	return g_handed.insert(v).first->c_str();
}

} // namespace

void fake_nvram_clear()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_values.clear();
}

extern "C" char *nvram_get(const char *name)
{
	std::lock_guard<std::mutex> g(g_lock);
	if (!name)
		return nullptr;
	auto it = g_values.find(name);
	return it == g_values.end() ? nullptr : const_cast<char *>(hand_out(it->second));
}

extern "C" int nvram_get_int(const char *name)
{
	const char *v = nvram_get(name);
	return v ? std::atoi(v) : 0;
}

extern "C" int nvram_set(const char *name, const char *value)
{
	std::lock_guard<std::mutex> g(g_lock);
	if (!name || !*name || !value)
		return -1;
	g_values[name] = value;
	return 0;
}

extern "C" int nvram_set_int(const char *name, int value)
{
	return nvram_set(name, std::to_string(value).c_str());
}

extern "C" int nvram_unset(const char *name)
{
	std::lock_guard<std::mutex> g(g_lock);
	if (name)
		g_values.erase(name);
	return 0;
}

extern "C" int nvram_commit(void)
{
	return 0;
}

extern "C" char *nvram_default_get(const char *name)
{
	for (const nvram_tuple *t = router_defaults; name && t->name; ++t)
		if (std::strcmp(t->name, name) == 0)
			return const_cast<char *>(t->value);
	return nullptr;
}

extern "C" int nvram_contains_word(const char *name, const char *word)
{
	const char *v = nvram_get(name);
	if (!v || !word)
		return 0;
	std::istringstream in(v);
	std::string w;
	while (in >> w)
		if (w == word)
			return 1;
	return 0;
}
