// A host for the library inside a test: settings, driver, a virtual-clock
// scheduler and an instance record with two interfaces.
#ifndef POSRULE_TEST_UTIL_H
#define POSRULE_TEST_UTIL_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <map>
#include <string>
#include <vector>

#include "cvx_host.h"
#include "posrule.h"

class PosruleTest : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	void set(const char *key, const std::string &value) { ASSERT_EQ(nvram_set(key, value.c_str()), 0); }
	std::string get(const char *key)
	{
		const char *v = nvram_get(key);
		return v ? v : "<unset>";
	}
	// Stores a location in the eight keys, as the library writes them.
	void store_location(const posrule_location &l);
	// Sets the configuration keys posrule_config_init needs.
	void set_config();

	cvx_usched *sched = nullptr;
	posrule_socket_cfg lp{}, md{};
	posrule_rf_params rf{};
	posrule_iface ifc[2]{};
	posrule_iface *ifptr[2]{};
	posrule_ctx ctx{};
};

posrule_location make_location(double lat, double lon, double major, double minor, double vert);

// Frees the association lists the library allocated.
void free_assoc(posrule_iface *ifc);

#endif
