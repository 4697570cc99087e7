// platform_probe: drives the settings store and the platform library from
// one process, for the system tests.
//
//   platform_probe wait-value NAME VALUE MS   prints "initial <value>" (or
//                                             "initial (unset)"), then exits 0
//                                             once NAME reads VALUE, 1 after MS
//   platform_probe read-each NAME             reads NAME once per line on
//                                             standard input and prints
//                                             "<value>", "(unset)" or
//                                             "(error <errno>)"
//   platform_probe hammer PREFIX THREADS N    THREADS threads each set N keys
//                                             PREFIX_<thread>_<i> to their name
//   platform_probe eval PROGRAM [ARG...]      _eval, prints "rc=<result>"
//   platform_probe killall NAME SIGNO         prints "rc=<result>"
//   platform_probe notify rc|wait|1min ACTIONS
//   platform_probe kill PID SIGNO             kill(2), prints "rc=<result>"
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nvram.h"
#include "shared.h"

namespace {

int wait_value(const char *name, const char *want, long ms)
{
	const char *v = nvram_get(name);
	std::printf("initial %s\n", v != nullptr ? v : "(unset)");
	std::fflush(stdout);
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < end) {
		v = nvram_get(name);
		if (v != nullptr && std::strcmp(v, want) == 0) {
			std::printf("seen %s\n", v);
			return 0;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	std::printf("timeout\n");
	return 1;
}

// One process that keeps its store between reads, each read on demand.
int read_each(const char *name)
{
	char line[256];
	while (std::fgets(line, sizeof line, stdin) != nullptr) {
		errno = 0;
		const char *v = nvram_get(name);
		if (v != nullptr)
			std::printf("%s\n", v);
		else if (errno != 0 && errno != ENOENT)
			std::printf("(error %d)\n", errno);
		else
			std::printf("(unset)\n");
		std::fflush(stdout);
	}
	return 0;
}

int hammer(const char *prefix, int threads, int count)
{
	std::atomic<int> failures{0};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++) {
		pool.emplace_back([=, &failures] {
			for (int i = 0; i < count; i++) {
				std::string name = std::string(prefix) + "_" + std::to_string(t) + "_" +
						   std::to_string(i);
				if (nvram_set(name.c_str(), name.c_str()) != 0)
					failures++;
			}
		});
	}
	for (auto &th : pool)
		th.join();
	std::printf("failures %d\n", failures.load());
	return failures.load() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 5 && std::strcmp(argv[1], "wait-value") == 0)
		return wait_value(argv[2], argv[3], std::atol(argv[4]));
	if (argc == 3 && std::strcmp(argv[1], "read-each") == 0)
		return read_each(argv[2]);
	if (argc == 5 && std::strcmp(argv[1], "hammer") == 0)
		return hammer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
	if (argc >= 3 && std::strcmp(argv[1], "eval") == 0) {
		std::fflush(stdout);
		int rc = _eval(argv + 2, nullptr, 0, nullptr);
		std::printf("rc=%d\n", rc);
		return 0;
	}
	if (argc == 4 && std::strcmp(argv[1], "killall") == 0) {
		std::printf("rc=%d\n", killall(argv[2], std::atoi(argv[3])));
		return 0;
	}
	if (argc == 4 && std::strcmp(argv[1], "kill") == 0) {
		std::printf("rc=%d\n", ::kill(std::atoi(argv[2]), std::atoi(argv[3])));
		return 0;
	}
	if (argc == 4 && std::strcmp(argv[1], "notify") == 0) {
		int rc;
		if (std::strcmp(argv[2], "wait") == 0)
			rc = notify_rc_and_wait(argv[3]);
		else if (std::strcmp(argv[2], "1min") == 0)
			rc = notify_rc_and_wait_1min(argv[3]);
		else
			rc = notify_rc(argv[3]);
		std::printf("rc=%d\n", rc);
		return 0;
	}
	std::fprintf(stderr, "usage: platform_probe wait-value|hammer|eval|killall|kill|notify ...\n");
	return 2;
}
