/*
 * Builds the world each test runs in. SetUp empties the settings store and driver, allows only
 * error messages, creates a scheduler, and wires the context to two interfaces, wl0 and wl1, and
 * to the fixture's configuration and RF records. TearDown frees any association lists the library
 * built and destroys the scheduler. The helpers make locations and write a location or a valid
 * configuration into the store as text.
 */
#include "test_util.h"

#include <cstdio>
#include <cstdlib>

// Orientation, height and height type are fixed, so a test varies only position and the three
// uncertainties, and can rely on orientation reading back as 15.
posrule_location make_location(double lat, double lon, double major, double minor, double vert)
{
	posrule_location l{};
	l.latitude = lat;
	l.longitude = lon;
	l.major_axis = major;
	l.minor_axis = minor;
	l.orientation = 15.0;
	l.height = 12.0;
	l.height_type = POSRULE_HEIGHT_AGL;
	l.vertical_uncertainty = vert;
	return l;
}

void free_assoc(posrule_iface *ifc)
{
	posrule_assoc *head = &ifc->assoc_list;
	// The list is circular with the head as sentinel. The loop stops at the head or at a null
	// link, so a list that still points to itself frees nothing.
	for (posrule_assoc *a = head->next; a && a != head;) {
		posrule_assoc *next = a->next;
		std::free(a);
		a = next;
	}
	// Relinking the head to itself leaves an empty list, so a second call does nothing.
	head->next = head->prev = head;
	ifc->assoc_count = 0;
}

void PosruleTest::SetUp()
{
	cvx_host_nvram_reset();
	cvx_host_wl_reset();
	g_posrule_msglevel = POSRULE_MSG_ERR;
	g_posrule_swap = 0;
	sched = cvx_usched_create(1);
	const char *names[2] = {"wl0", "wl1"};
	const uint32_t bands[2] = {2, 1};
	for (int i = 0; i < 2; i++) {
		ifc[i].band = bands[i];
		std::snprintf(ifc[i].ifname, sizeof ifc[i].ifname, "%s", names[i]);
		// A head that points to itself is an empty list, which free_assoc and the library expect.
		ifc[i].assoc_list.next = ifc[i].assoc_list.prev = &ifc[i].assoc_list;
		ifptr[i] = &ifc[i];
	}
	ctx = posrule_ctx{};
	ctx.sched = sched;
	ctx.lp_cfg = &lp;
	ctx.md_cfg = &md;
	ctx.rf = &rf;
	rf = posrule_rf_params{20, 20, 0, 0, 4, 5};
	ctx.indoor = 1;
	ctx.iface_count = 2;
	ctx.ifaces = ifptr;
	// -1 marks each descriptor as not open.
	ctx.afc_fd = ctx.md_fd = ctx.eapd_fd = ctx.server_fd = -1;
}

void PosruleTest::TearDown()
{
	for (auto &i : ifc)
		free_assoc(&i);
	cvx_usched_destroy(sched);
	g_posrule_swap = 0;
}

void PosruleTest::store_location(const posrule_location &l)
{
	char buf[64];
	const std::pair<const char *, double> rows[] = {
		{"posrule_latitude", l.latitude},       {"posrule_longitude", l.longitude},
		{"posrule_major_axis", l.major_axis},   {"posrule_minor_axis", l.minor_axis},
		{"posrule_orientation", l.orientation}, {"posrule_height", l.height},
		{"posrule_vertical_uncertainty", l.vertical_uncertainty},
	};
	for (const auto &r : rows) {
		// Six decimals match the text the library writes, as SaveAndReadLocation checks.
		std::snprintf(buf, sizeof buf, "%.6f", r.second);
		set(r.first, buf);
	}
	set("posrule_height_type", std::to_string(l.height_type));
}

void PosruleTest::set_config()
{
	set("posruled_debug_level", "Error");
	set("posruled_ipc_type", "unix_socket");
	set("posruled_cmd_path", "/var/run/posrule_lp");
	set("mobappd_ipc_type", "unix_socket");
	set("mobappd_cmd_path", "/var/run/mobappd_cmd");
	set("mobappd_timeout", "30");
}
