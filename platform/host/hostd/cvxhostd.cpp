// cvxhostd: a small host daemon that loads libposrule.so with dlopen and
// drives it on its scheduler, as the router's host daemon does.
//
//   cvxhostd [options] gnss <seconds>
//       one GNSS request; every fix is printed and offered to the store
//   cvxhostd [options] survey <ip> <time> <model> <text2> <lat> <lon> <rssi> <freq-hz>
//       posts one survey record
//
// Options: -l <library> (default libposrule.so), -s <settings file>,
// -o <file written at every commit>, -w <driver description>,
// -i <ifname>:<band> (repeatable).
#include "cvx_host.h"
#include "cvx_usched.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "posrule.h"

namespace {

void *g_lib = nullptr;

template <typename F> F sym(const char *name)
{
	void *p = dlsym(g_lib, name);
	if (!p) {
		std::fprintf(stderr, "cvxhostd: missing symbol %s\n", name);
		std::exit(2);
	}
	return reinterpret_cast<F>(p);
}

cvx_usched *g_sched = nullptr;

void on_signal(int) { cvx_usched_stop(g_sched); }

int (*p_update_location)(uint32_t, const posrule_location *);

int print_fix(posrule_ctx *, const posrule_location *l)
{
	std::printf("fix %.9f %.9f %.6f %.6f %.6f %.6f %u %.6f\n", l->latitude, l->longitude, l->major_axis,
		    l->minor_axis, l->orientation, l->height, l->height_type, l->vertical_uncertainty);
	int stored = p_update_location(1, l);
	std::printf("stored %d\n", stored);
	std::fflush(stdout);
	return 0;
}

void stop_cb(cvx_usched *s, void *) { cvx_usched_stop(s); }

int usage()
{
	std::fprintf(stderr, "usage: cvxhostd [-l lib] [-s settings] [-o commit-file] [-w driver] "
			     "[-i ifname:band] gnss|survey ...\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string lib = "libposrule.so";
	std::vector<std::pair<std::string, uint32_t>> ifaces;
	int opt;
	while ((opt = getopt(argc, argv, "l:s:o:w:i:")) != -1) {
		switch (opt) {
		case 'l': lib = optarg; break;
		case 's':
			if (cvx_host_nvram_load(optarg) != 0) {
				std::fprintf(stderr, "cvxhostd: cannot read %s\n", optarg);
				return 1;
			}
			break;
		case 'o': cvx_host_nvram_set_commit_file(optarg); break;
		case 'w':
			if (cvx_host_wl_load(optarg) != 0) {
				std::fprintf(stderr, "cvxhostd: cannot read %s\n", optarg);
				return 1;
			}
			break;
		case 'i': {
			const char *colon = std::strchr(optarg, ':');
			if (!colon)
				return usage();
			ifaces.emplace_back(std::string(optarg, static_cast<size_t>(colon - optarg)), static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10)));
			break;
		}
		default: return usage();
		}
	}
	if (optind >= argc)
		return usage();
	g_lib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!g_lib) {
		std::fprintf(stderr, "cvxhostd: %s\n", dlerror());
		return 1;
	}
	g_sched = cvx_usched_create(0);
	signal(SIGTERM, on_signal);
	signal(SIGINT, on_signal);
	signal(SIGPIPE, SIG_IGN);

	posrule_socket_cfg lp{}, md{};
	posrule_rf_params rf{};
	std::vector<posrule_iface> iface_store(ifaces.size());
	std::vector<posrule_iface *> iface_ptrs;
	for (size_t i = 0; i < ifaces.size(); i++) {
		posrule_iface &f = iface_store[i];
		f.band = ifaces[i].second;
		std::snprintf(f.ifname, sizeof f.ifname, "%s", ifaces[i].first.c_str());
		f.assoc_list.next = f.assoc_list.prev = &f.assoc_list;
		iface_ptrs.push_back(&f);
	}
	posrule_ctx ctx{};
	ctx.sched = g_sched;
	ctx.lp_cfg = &lp;
	ctx.md_cfg = &md;
	ctx.rf = &rf;
	ctx.server_fd = ctx.afc_fd = ctx.md_fd = ctx.eapd_fd = -1;
	ctx.iface_count = static_cast<int32_t>(iface_ptrs.size());
	ctx.ifaces = iface_ptrs.empty() ? nullptr : iface_ptrs.data();

	int rc = sym<int (*)(posrule_ctx *)>("posrule_config_init")(&ctx);
	if (rc != 0)
		std::printf("config %d\n", rc);
	p_update_location = sym<int (*)(uint32_t, const posrule_location *)>("posrule_update_location");

	std::string cmd = argv[optind];
	if (cmd == "gnss" && optind + 1 < argc) {
		uint32_t secs = static_cast<uint32_t>(std::strtoul(argv[optind + 1], nullptr, 10));
		auto req = sym<int (*)(uint32_t, posrule_gnss_cb, posrule_ctx *)>("posrule_gnss_loc_req");
		rc = req(secs, print_fix, &ctx);
		std::printf("request %d\n", rc);
		if (rc != 0)
			return 1;
		std::printf("again %d\n", req(secs, print_fix, &ctx)); // one request at a time
		// The request ends with its own timer; stop just after it.
		cvx_usched_add_timer(g_sched, static_cast<uint64_t>(secs) * 1000000u + 200000u, 0, stop_cb, nullptr);
		cvx_usched_run(g_sched);
		std::printf("done\n");
	} else if (cmd == "survey" && optind + 8 < argc) {
		posrule_md_payload p{};
		char **a = argv + optind + 1;
		if (inet_pton(AF_INET, a[0], &p.client_ipv4) != 1)
			return usage();
		p.measured_at = static_cast<int32_t>(std::strtol(a[1], nullptr, 10));
		// Texts fill at most their 64 bytes, without a terminator when full.
		std::memcpy(p.model, a[2], strnlen(a[2], sizeof p.model));
		std::memcpy(p.text2, a[3], strnlen(a[3], sizeof p.text2));
		p.location.latitude = std::strtod(a[4], nullptr);
		p.location.longitude = std::strtod(a[5], nullptr);
		p.location.major_axis = 12.5;
		p.location.minor_axis = 8.0;
		p.location.height = 33.25;
		p.location.height_type = POSRULE_HEIGHT_AMSL;
		p.location.vertical_uncertainty = 4.5;
		auto post = sym<int (*)(const posrule_md_payload *, int32_t, uint64_t)>(
			"posrule_utils_post_location_data");
		rc = post(&p, static_cast<int32_t>(std::strtol(a[6], nullptr, 10)), std::strtoull(a[7], nullptr, 10));
		std::printf("result %d\n", rc);
	} else {
		return usage();
	}
	cvx_usched_destroy(g_sched);
	dlclose(g_lib);
	return 0;
}
