// The C interface of the settings store, on the node's own store.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "nvram.h"
#include "store.h"

namespace {

nvram::Store &store()
{
	// Never destroyed: texts handed out by nvram_get stay valid until the
	// process is gone, also in other objects' destructors at exit.
	static nvram::Store *s = new nvram::Store(nvram::default_paths());
	return *s;
}

} // namespace

extern "C" {

char *nvram_get(const char *name)
{
	return const_cast<char *>(store().get(name));
}

int nvram_get_int(const char *name)
{
	return nvram::parse_int(store().get(name));
}

int nvram_set(const char *name, const char *value)
{
	return store().set(name, value);
}

int nvram_set_int(const char *name, int value)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "%d", value);
	return store().set(name, buf);
}

int nvram_unset(const char *name)
{
	return store().unset(name);
}

int nvram_commit(void)
{
	return store().commit();
}

char *nvram_default_get(const char *name)
{
	if (name == nullptr)
		return nullptr;
	for (const nvram_tuple *t = router_defaults; t->name != nullptr; t++) {
		if (std::strcmp(t->name, name) == 0)
			return const_cast<char *>(t->value);
	}
	return nullptr;
}

int nvram_contains_word(const char *name, const char *word)
{
	return nvram::contains_word(store().get(name), word) ? 1 : 0;
}

int nvram_set_fail(const char *ops)
{
	return store().set_fail(ops);
}

int nvram_store_changed(void)
{
	return store().announce_change();
}

} // extern "C"
