// nvram: the settings store from the command line.
//
//   nvram get NAME            prints the value; exit 1 when NAME is unset
//   nvram set NAME=VALUE      (or: nvram set NAME VALUE)
//   nvram unset NAME
//   nvram show                prints every NAME=VALUE, sorted by name
//   nvram commit              keeps the current values across a reboot
//   nvram fail [OP...]        tests: makes the operations named (get, set,
//                             unset, commit) fail in every process of the
//                             node; with none, nothing fails
//   nvram changed             tests: the store's files were changed by hand;
//                             every process of the node looks at them again
//
// Exit status: 0 done, 1 failed or unset, 2 bad usage.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nvram.h"
#include "store.h"

namespace {

int usage()
{
	std::fputs("usage: nvram get NAME | set NAME=VALUE | set NAME VALUE | unset NAME | show | commit\n"
		   "       nvram fail [get|set|unset|commit ...] | changed\n",
		   stderr);
	return 2;
}

// A name as it can be shown on one line.
std::string printable(const std::string &s)
{
	std::string out;
	for (unsigned char c : s) {
		if (c == '\n') {
			out += "\\n";
		} else if (c < 0x20 || c == 0x7f) {
			char buf[8];
			std::snprintf(buf, sizeof buf, "\\x%02x", c);
			out += buf;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

int bad_name(const std::string &name)
{
	std::fprintf(stderr,
		     "nvram: invalid name \"%s\": a name is 1 to %zu bytes without '=' or a newline\n",
		     printable(name).c_str(), nvram::kNameMax);
	return 1;
}

int failed(const char *what, const std::string &name)
{
	std::fprintf(stderr, "nvram: %s %s failed: %s\n", what, printable(name).c_str(),
		     std::strerror(errno));
	return 1;
}

int cmd_set(const std::string &name, const std::string &value)
{
	if (!nvram::valid_name(name.c_str()) || name.size() > nvram::kNameMax)
		return bad_name(name);
	if (value.size() > nvram::kValueMax) {
		std::fprintf(stderr, "nvram: value of %s is longer than %zu bytes\n",
			     printable(name).c_str(), nvram::kValueMax);
		return 1;
	}
	if (nvram_set(name.c_str(), value.c_str()) != 0)
		return failed("set", name);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string cmd = argv[1];
	if (cmd == "get" && argc == 3) {
		if (!nvram::valid_name(argv[2]))
			return bad_name(argv[2]);
		errno = 0;
		const char *v = nvram_get(argv[2]);
		if (v == nullptr) {
			if (errno != 0 && errno != ENOENT)
				return failed("get", argv[2]);
			return 1;
		}
		std::printf("%s\n", v);
		return std::fflush(stdout) == 0 ? 0 : 1;
	}
	if (cmd == "set" && argc == 3) {
		const char *arg = argv[2];
		const char *eq = std::strchr(arg, '=');
		if (eq == nullptr) {
			std::fprintf(stderr, "nvram: set needs NAME=VALUE or NAME VALUE\n");
			return 2;
		}
		return cmd_set(std::string(arg, static_cast<size_t>(eq - arg)), eq + 1);
	}
	if (cmd == "set" && argc == 4)
		return cmd_set(argv[2], argv[3]);
	if (cmd == "unset" && argc == 3) {
		if (!nvram::valid_name(argv[2]))
			return bad_name(argv[2]);
		if (nvram_unset(argv[2]) != 0)
			return failed("unset", argv[2]);
		return 0;
	}
	if (cmd == "show" && argc == 2) {
		nvram::Store store(nvram::default_paths());
		std::vector<std::pair<std::string, std::string>> all;
		if (store.snapshot(all) != 0) {
			std::fprintf(stderr, "nvram: show failed: %s\n", std::strerror(errno));
			return 1;
		}
		for (const auto &kv : all)
			std::printf("%s=%s\n", kv.first.c_str(), kv.second.c_str());
		return std::fflush(stdout) == 0 ? 0 : 1;
	}
	if (cmd == "commit" && argc == 2) {
		if (nvram_commit() != 0) {
			std::fprintf(stderr, "nvram: commit failed: %s\n", std::strerror(errno));
			return 1;
		}
		return 0;
	}
	if (cmd == "fail") {
		std::string ops;
		for (int i = 2; i < argc; i++) {
			ops += i > 2 ? " " : "";
			ops += argv[i];
		}
		if (!nvram::valid_fail_ops(ops.c_str()))
			return usage();
		if (nvram_set_fail(ops.c_str()) != 0) {
			std::fprintf(stderr, "nvram: fail failed: %s\n", std::strerror(errno));
			return 1;
		}
		return 0;
	}
	if (cmd == "changed" && argc == 2) {
		if (nvram_store_changed() != 0) {
			std::fprintf(stderr, "nvram: changed failed: %s\n", std::strerror(errno));
			return 1;
		}
		return 0;
	}
	return usage();
}
