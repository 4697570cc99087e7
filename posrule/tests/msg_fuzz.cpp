// Feeds arbitrary messages to the library's three socket readers: the AFC
// daemon's requests, the mobile daemon's notifications and eapd datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
		write_arp_table();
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
	~Setup()
	{
		posrule_test_set_arp_path(nullptr);
		if (arp_fd >= 0)
			close(arp_fd);
	}

	// The kernel's ARP table as the library reads it: two phones on the
	// Wi-Fi side and one address whose station is on no interface, so a
	// phone notification can reach the distance model, the store and the
	// state machine, or stop at each lookup on the way. The file is made
	// in the working folder and its name removed at once: the library
	// reads it through this process's open descriptor, and nothing is
	// left anywhere however the target ends.
	void write_arp_table()
	{
		char tmpl[] = "posrule-msg-fuzz-arp.XXXXXX";
		const int fd = mkstemp(tmpl);
		if (fd < 0) {
			posrule_test_set_arp_path("/nonexistent/arp");
			return;
		}
		unlink(tmpl);
		static const char table[] = "IP address       HW type     Flags       HW address            Mask     Device\n"
					    "10.99.0.20       0x1         0x2         02:11:22:33:44:55     *        br0\n"
					    "10.99.0.21       0x1         0x2         02:11:22:33:44:66     *        br0\n"
					    "10.99.0.22       0x1         0x2         02:11:22:33:44:77     *        br0\n";
		const bool ok = write(fd, table, sizeof table - 1) == static_cast<ssize_t>(sizeof table - 1);
		arp_fd = fd;
		arp = "/proc/self/fd/" + std::to_string(fd);
		posrule_test_set_arp_path(ok ? arp.c_str() : "/nonexistent/arp");
	}

	int arp_fd = -1;
	std::string arp;
};

// The phones of the ARP table, in network byte order, and their stations.
constexpr uint32_t PHONE_IPS[] = {0x0a630014, 0x0a630015, 0x0a630016};
constexpr uint8_t PHONE_MACS[2][6] = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0x11, 0x22, 0x33, 0x44, 0x66}};

// A fresh driver and store for each input: the stations' signal comes from
// the input, and no stored location carries over from an earlier input.
void reset_host(uint8_t rssi_byte)
{
	cvx_host_nvram_reset();
	cvx_host_wl_reset();
	const int32_t rssi = -static_cast<int32_t>(rssi_byte % 100);
	cvx_host_wl_add_station("wl1", PHONE_MACS[0], rssi);
	cvx_host_wl_add_station("wl0", PHONE_MACS[1], rssi);
}

void free_assoc(posrule_iface &ifc)
{
	posrule_assoc *head = &ifc.assoc_list;
	for (posrule_assoc *a = head->next; a && a != head;) {
		posrule_assoc *next = a->next;
		std::free(a);
		a = next;
	}
	head->next = head->prev = head;
	ifc.assoc_count = 0;
}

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
	reset_host(data[1]);
	const uint8_t *msg = data + 2;
	const size_t len = size - 2;
	// A phone notification names its phone by address; the fuzzer would
	// seldom guess one the ARP table holds, so the selector byte may put
	// one of the table's addresses there.
	uint8_t notif[POSRULE_MD_NOTIF_MAX + 1];
	const size_t ip_at = 16 + offsetof(posrule_md_payload, client_ipv4);
	switch (data[0] % 3) {
	case 0:
		if (len && send(s.afc_peer, msg, len, 0) == static_cast<ssize_t>(len))
			posrule_afcd_cb(sched, &s.ctx, s.ctx.afc_fd);
		break;
	case 1:
		if (len && len <= sizeof notif) {
			std::memcpy(notif, msg, len);
			const unsigned pick = (data[0] / 3) % 4;
			if (pick < 3 && len >= ip_at + 4) {
				const uint32_t ip = htonl(PHONE_IPS[pick]);
				std::memcpy(notif + ip_at, &ip, 4);
			}
			if (send(s.md_peer, notif, len, 0) == static_cast<ssize_t>(len))
				posrule_md_cb(sched, &s.ctx, s.ctx.md_fd);
		} else if (len && send(s.md_peer, msg, len, 0) == static_cast<ssize_t>(len)) {
			posrule_md_cb(sched, &s.ctx, s.ctx.md_fd);
		}
		break;
	default:
		if (sendto(s.sender, msg, len, 0, reinterpret_cast<sockaddr *>(&s.eapd), sizeof s.eapd) ==
		    static_cast<ssize_t>(len))
			posrule_eapd_cb(sched, &s.ctx, s.ctx.eapd_fd);
		break;
	}
	drain(s.afc_peer);
	drain(s.md_peer);
	for (auto &ifc : s.ifc)
		free_assoc(ifc);
	cvx_usched_destroy(sched);
	s.ctx.sched = nullptr;
	return 0;
}
