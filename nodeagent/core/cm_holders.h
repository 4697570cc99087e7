// Owners of what the C libraries hand the agent: a json-c object (its
// reference dropped), a malloc'ed buffer (freed), a text opened from a
// master's message (wiped, then freed) and a descriptor (closed).
#ifndef NODEAGENT_CM_HOLDERS_H
#define NODEAGENT_CM_HOLDERS_H

#include <cstdlib>
#include <memory>
#include <unistd.h>

#include <json-c/json.h>

struct JsonDeleter {
	void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;
using cm_jsonPtr = JsonPtr;	// the name the services use

struct FreeDeleter {
	void operator()(void *p) const { std::free(p); }
};

// Wipes an opened text's characters and frees it; nullptr is fine
// (cm_report.cpp).
void cm_freePlain(char *plain);

struct PlainFree {
	void operator()(char *p) const { cm_freePlain(p); }
};
using Plain = std::unique_ptr<char, PlainFree>;

// A descriptor closed with its owner; -1 is none.
struct Fd {
	int fd = -1;
	Fd() = default;
	explicit Fd(int f) : fd(f) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd >= 0)
			close(fd);
	}
};

#endif
