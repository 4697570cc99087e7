// A burst of 300 station events merged into the pending wireless events of
// /tmp/wclientlist.json as the agent's local event thread hands them over
// (one run of queued "wevent" messages), into a pile near its 1 MiB bound,
// against the baseline of the same burst into an empty pile. The burst
// should cost about one rewrite of the pile, not one per event: into the
// full pile it then costs about what it costs into the empty one, while a
// rewrite per event would cost 300 rewrites of 1 MiB. The ratio of the two
// is the goal's figure. Single events merged one at a time into the full
// pile are printed beside it.
//
// Runs in a node of its own (scripts/bench.sh starts it under tools/nsrun):
// the file and the settings store are the node's. Wall-clock time (the
// file's reading and writing count); rounds alternate between the sides and
// the best round of each is kept. Prints "ratio <full pile / empty pile>".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "cm_wevent.h"
#include "nvram.h"

namespace {

constexpr int kBurst = 300;
constexpr int kOneByOne = 20;
constexpr int kRounds = 5;
// The pile the burst meets: just under the bound, so that the burst takes
// it past the bound and the oldest events are dropped, as on a node whose
// master has been out of reach for long.
constexpr size_t kPile = CM_WCLIENT_LIST_MAX - 8 * 1024;

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string event(int i)
{
	char m[160];
	std::snprintf(m, sizeof(m), R"({"wevent":{"eid":%d,"mac_addr":"02:00:00:01:%02X:%02X","if_name":"eth%d"}})",
		      1 + (i & 1), (i >> 8) & 0xff, i & 0xff, 4 + (i % 2));
	return m;
}

// A pile of older stations, kPile bytes of text, written as the agent
// writes it.
std::string pile_text()
{
	std::string t = "{\"02:4E:00:00:00:02\":{\"wl0\":{";
	for (int i = 0;; ++i) {
		char e[160];
		std::snprintf(e, sizeof(e),
			      "%s\"06:00:00:%02X:%02X:%02X\":{\"ts\":%d,\"event\":1,\"ifname\":\"eth4\",\"wifi_auth\":\"\"}",
			      i ? "," : "", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, 1000 + i);
		if (t.size() + std::strlen(e) + 3 > kPile)
			break;
		t += e;
	}
	return t + "}}}";
}

void put_pile(const std::string &text)
{
	unlink(CM_WCLIENT_LIST_FILE);
	if (text.empty())
		return;
	FILE *f = std::fopen(CM_WCLIENT_LIST_FILE, "w");
	if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
		std::fprintf(stderr, "cannot write %s\n", CM_WCLIENT_LIST_FILE);
		std::exit(1);
	}
}

// Seconds for the burst, handed over as one run, on a pile of text.
double burst(const std::string &pile, const std::vector<std::string> &msgs)
{
	put_pile(pile);
	const double t0 = now();
	cm_weventPacketBatch(msgs);
	return now() - t0;
}

} // namespace

int main()
{
	double load[3] = {0, 0, 0};
	getloadavg(load, 3);
	nvram_set("lan_hwaddr", "02:4E:00:00:00:02");
	nvram_set("wl_ifnames", "eth4 eth5");
	nvram_set("wl0_nband", "2");
	nvram_set("wl1_nband", "1");

	std::vector<std::string> msgs;
	for (int i = 0; i < kBurst; ++i)
		msgs.push_back(event(i));
	const std::string pile = pile_text();

	double empty = 1e9, full = 1e9, single = 1e9;
	for (int r = 0; r < kRounds; ++r) {
		empty = std::min(empty, burst("", msgs));
		full = std::min(full, burst(pile, msgs));
		put_pile(pile);
		const double t0 = now();
		for (int i = 0; i < kOneByOne; ++i)
			cm_weventPacketProcess(msgs[i].c_str());
		single = std::min(single, (now() - t0) / kOneByOne);
	}
	unlink(CM_WCLIENT_LIST_FILE);

	std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
	std::printf("pile %zu bytes, burst %d events\n", pile.size(), kBurst);
	std::printf("burst into the empty pile: %.1f ms\n", empty * 1e3);
	std::printf("burst into the 1 MiB pile: %.1f ms\n", full * 1e3);
	std::printf("one at a time into the 1 MiB pile: %.1f ms per event, %.0f ms for %d\n", single * 1e3,
		    single * kBurst * 1e3, kBurst);
	std::printf("ratio %.2f\n", full / empty);
	return 0;
}
