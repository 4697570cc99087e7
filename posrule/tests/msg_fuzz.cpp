// Feeds arbitrary messages to the library's three socket readers: the AFC
// daemon's requests, the mobile daemon's notifications and eapd datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cvx_host.h"
#include "posrule.h"
#include "testing.h"

namespace {

struct Setup {
	posrule_socket_cfg lp{}, md{};
	posrule_rf_params rf{20, 20, 0, 0, 4, 5};
	posrule_iface ifc[2]{};
	posrule_iface *ifptr[2]{};
	posrule_ctx ctx{};
	int afc_peer = -1, md_peer = -1, sender = -1;
	sockaddr_in eapd{};

	Setup()
	{
		g_posrule_msglevel = 0;
		posrule_test_set_arp_path("/nonexistent/arp");
		const char *names[2] = {"wl0", "wl1"};
		for (int i = 0; i < 2; i++) {
			ifc[i].band = static_cast<uint32_t>(i + 1);
			std::snprintf(ifc[i].ifname, sizeof ifc[i].ifname, "%s", names[i]);
			ifc[i].assoc_list.next = ifc[i].assoc_list.prev = &ifc[i].assoc_list;
			ifptr[i] = &ifc[i];
		}
		int a[2], m[2];
		socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a);
		socketpair(AF_UNIX, SOCK_SEQPACKET, 0, m);
		ctx.afc_fd = a[0];
		afc_peer = a[1];
		ctx.md_fd = m[0];
		md_peer = m[1];
		ctx.eapd_fd = socket(AF_INET, SOCK_DGRAM, 0);
		eapd.sin_family = AF_INET;
		eapd.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(ctx.eapd_fd, reinterpret_cast<sockaddr *>(&eapd), sizeof eapd);
		socklen_t len = sizeof eapd;
		getsockname(ctx.eapd_fd, reinterpret_cast<sockaddr *>(&eapd), &len);
		sender = socket(AF_INET, SOCK_DGRAM, 0);
		ctx.lp_cfg = &lp;
		ctx.md_cfg = &md;
		ctx.rf = &rf;
		ctx.iface_count = 2;
		ctx.ifaces = ifptr;
		ctx.indoor = 1;
	}
};

void drain(int fd)
{
	char buf[512];
	while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static Setup s;
	if (size < 2 || size > 4097)
		return 0;
	cvx_usched *sched = cvx_usched_create(1);
	s.ctx.sched = sched;
	s.ctx.state = data[1] % 3;
	s.ctx.flags = 0;
	const uint8_t *msg = data + 2;
	const size_t len = size - 2;
	switch (data[0] % 3) {
	case 0:
		if (len && send(s.afc_peer, msg, len, 0) == static_cast<ssize_t>(len))
			posrule_afcd_cb(sched, &s.ctx, s.ctx.afc_fd);
		break;
	case 1:
		if (len && send(s.md_peer, msg, len, 0) == static_cast<ssize_t>(len))
			posrule_md_cb(sched, &s.ctx, s.ctx.md_fd);
		break;
	default:
		if (sendto(s.sender, msg, len, 0, reinterpret_cast<sockaddr *>(&s.eapd), sizeof s.eapd) ==
		    static_cast<ssize_t>(len))
			posrule_eapd_cb(sched, &s.ctx, s.ctx.eapd_fd);
		break;
	}
	drain(s.afc_peer);
	drain(s.md_peer);
	cvx_usched_destroy(sched);
	s.ctx.sched = nullptr;
	return 0;
}
