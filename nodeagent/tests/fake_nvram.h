#ifndef NODEAGENT_TESTS_FAKE_NVRAM_H
#define NODEAGENT_TESTS_FAKE_NVRAM_H

#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "nvram.h"

void fake_nvram_clear();

// A test whose in-memory settings store starts and ends empty.
class FakeNvramTest : public ::testing::Test {
protected:
	void SetUp() override { fake_nvram_clear(); }
	void TearDown() override { fake_nvram_clear(); }
	// The Wi-Fi units named by ifnames, with the bands ("wl<u>_nband") given.
	static void units(const char *ifnames, std::initializer_list<std::pair<int, const char *>> bands)
	{
		nvram_set("wl_ifnames", ifnames);
		for (auto &b : bands)
			nvram_set(("wl" + std::to_string(b.first) + "_nband").c_str(), b.second);
	}
};

#endif
