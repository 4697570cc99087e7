// cvxhostd: a small host daemon that loads libposrule.so with dlopen and
// drives it on its scheduler, as the router's host daemon does.
//
//   cvxhostd [options] gnss <seconds>
//       one GNSS request; every fix is printed and offered to the store
//   cvxhostd [options] survey <ip> <time> <model> <text2> <lat> <lon> <rssi> <freq-hz>
//       posts one survey record
//   cvxhostd [options] run
//       the daemon: serves the AFC daemon, listens to eapd, keeps connecting
//       to the mobile daemon, until SIGTERM or "quit" on standard input.
//       Standard input takes commands, each answered "ok <command>" once
//       done: "advance <seconds>" (virtual clock), "sync", "quit".
//
// Options: -l <library> (default libposrule.so), -s <settings file>,
// -o <file written at every commit>, -w <driver description>,
// -i <ifname>:<band> (repeatable), -V (virtual clock), -m <seconds>
// between attempts to reach the mobile daemon (default 5).
#include "cvx_host.h"
#include "cvx_usched.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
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

volatile sig_atomic_t g_signalled = 0;
void on_signal(int)
{
	g_signalled = 1;
	cvx_usched_stop(g_sched);
}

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

struct Api {
	int (*accept)(posrule_ctx *);
	int (*add_fd)(cvx_usched *, int, void *, cvx_usched_fd_cb);
	int (*remove_fd)(cvx_usched *, int);
	cvx_usched_fd_cb afcd_cb;
};
Api g_api;

// The server is readable: one AFC daemon at a time, the newest wins.
void accept_cb(cvx_usched *s, void *arg, int)
{
	auto *ctx = static_cast<posrule_ctx *>(arg);
	int fd = g_api.accept(ctx);
	if (fd < 0)
		return;
	if (ctx->afc_fd > 0) {
		g_api.remove_fd(s, ctx->afc_fd);
		close(ctx->afc_fd);
	}
	ctx->afc_fd = fd;
	g_api.add_fd(s, fd, ctx, g_api.afcd_cb);
}

// Runs every descriptor callback that is ready now, so a command acts only
// after what the peers sent before it.
void drain(cvx_usched *s)
{
	for (int i = 0; i < 1000 && cvx_usched_poll(s, 0) > 0; i++) {
	}
}

bool g_stop = false;

void command(cvx_usched *s, const std::string &line)
{
	drain(s);
	if (line.rfind("advance ", 0) == 0)
		cvx_usched_advance(s, static_cast<uint64_t>(std::strtoull(line.c_str() + 8, nullptr, 10)) * 1000000u);
	else if (line == "quit")
		g_stop = true;
	drain(s);
	std::printf("ok %s\n", line.c_str());
}

int run_daemon(posrule_ctx &ctx, uint32_t md_period)
{
	g_api.accept = sym<int (*)(posrule_ctx *)>("posrule_socket_lp_accept");
	g_api.add_fd = sym<int (*)(cvx_usched *, int, void *, cvx_usched_fd_cb)>("posrule_sched_add_fd");
	g_api.remove_fd = sym<int (*)(cvx_usched *, int)>("posrule_sched_remove_fd");
	g_api.afcd_cb = sym<cvx_usched_fd_cb>("posrule_afcd_cb");
	ctx.gnss_status = sym<int (*)()>("posrule_config_get_gnss_status")();
	if (ctx.iface_count > 0)
		std::printf("swap %d\n", sym<int (*)(const char *)>("posrule_utils_init_swap")(ctx.ifaces[0]->ifname));
	ctx.server_fd = sym<int (*)(posrule_ctx *)>("posrule_socket_try_start_server")(&ctx);
	cvx_usched_add_fd_schedule(g_sched, ctx.server_fd, CVX_USCHED_FD_READ, accept_cb, &ctx);
	ctx.eapd_fd = sym<int (*)(uint16_t)>("posrule_socket_eapd_try_connect")(0);
	if (ctx.eapd_fd > 0)
		g_api.add_fd(g_sched, ctx.eapd_fd, &ctx, sym<cvx_usched_fd_cb>("posrule_eapd_cb"));
	auto md_timer = sym<cvx_usched_timer_cb>("posrule_connect_md_timer_cb");
	md_timer(g_sched, &ctx);
	cvx_usched_add_timer(g_sched, static_cast<uint64_t>(md_period) * 1000000u, 1, md_timer, &ctx);
	std::printf("ready\n");

	int flags = fcntl(0, F_GETFL);
	bool have_stdin = flags >= 0 && fcntl(0, F_SETFL, flags | O_NONBLOCK) == 0;
	std::string pending;
	while (!g_stop && !g_signalled) {
		cvx_usched_poll(g_sched, 20);
		if (!have_stdin)
			continue;
		char buf[256];
		ssize_t n = read(0, buf, sizeof buf);
		if (n == 0)
			have_stdin = false;
		if (n > 0)
			pending.append(buf, static_cast<size_t>(n));
		size_t nl;
		while ((nl = pending.find('\n')) != std::string::npos) {
			std::string line = pending.substr(0, nl);
			pending.erase(0, nl + 1);
			command(g_sched, line);
		}
	}
	sym<void (*)(posrule_ctx *)>("posrule_socket_close_server")(&ctx);
	sym<void (*)(posrule_ctx *)>("posrule_socket_close_md")(&ctx);
	sym<void (*)(posrule_ctx *)>("posrule_socket_close_eapd")(&ctx);
	std::printf("stopped\n");
	return 0;
}

int usage()
{
	std::fprintf(stderr, "usage: cvxhostd [-l lib] [-s settings] [-o commit-file] [-w driver] "
			     "[-i ifname:band] [-V] [-m seconds] gnss|survey|run ...\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string lib = "libposrule.so";
	std::vector<std::pair<std::string, uint32_t>> ifaces;
	bool virtual_clock = false;
	uint32_t md_period = 5;
	int opt;
	while ((opt = getopt(argc, argv, "l:s:o:w:i:Vm:")) != -1) {
		switch (opt) {
		case 'V': virtual_clock = true; break;
		case 'm': md_period = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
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
	g_sched = cvx_usched_create(virtual_clock ? 1 : 0);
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
		auto req = sym<int (*)(uint32_t, posrule_gnss_cb, posrule_ctx *)>("gnss_loc_req");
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
	} else if (cmd == "run") {
		run_daemon(ctx, md_period ? md_period : 5);
	} else {
		return usage();
	}
	cvx_usched_destroy(g_sched);
	dlclose(g_lib);
	return 0;
}
