// Host-name heuristics: generic names, UUID names, local suffixes and the
// device rules of DHCP host names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "helper/hn_rules.h"

namespace {

// Each case pairs a name with the expected answer, 1 for generic and 0 for not. Case handling
// differs by pattern: "Xiaomi 13" counts and "xiaomi 13" does not, yet "xiaomi mix 4" does. A bare
// device word with an owner's prefix or a suffix ("Johns-iPhone", "my iphone", "MSI-Laptop",
// "android-5f3a") is not generic, and neither is the empty string.
TEST(HnRules, GenericNames) {
  struct Case {
    const char *name;
    int generic;
  };
  const Case cases[] = {
      {"iphone", 1},          {"iPhone", 1},           {"IPAD", 1},
      {"watch", 1},           {"Galaxy S21", 1},       {"galaxy-tab", 1},
      {"Xiaomi 13", 1},       {"Xiaomi13", 1},         {"xiaomi 13", 0},
      {"Xiaomi Note 10", 1},  {"xiaomi mix 4", 1},     {"LWIP", 1},
      {"lwip", 1},            {"Android", 1},          {"android-5f3a", 0},
      {"MSI", 1},             {"MSI-Laptop", 0},       {"mac", 1},
      {"RedMi-Note", 1},      {"POCO X3", 1},          {"Johns-iPhone", 0},
      {"my iphone", 0},       {"Realme 8", 1},         {"vivo-y20", 1},
      {"Xiaomi", 0},          {"Xiaomi abc", 0},       {"", 0},
  };
  for (const Case &c : cases) {
    // Names the failing case in the gtest output, since all cases share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_is_generic_device(c.name), c.generic);
  }
  // A null name answers 0 rather than being read.
  EXPECT_EQ(name_is_generic_device(nullptr), 0);
}

TEST(HnRules, UuidAndSuffix) {
  // Dash or underscore separators are both accepted; the next case has a last group of 11 hex
  // digits instead of 12 and is rejected.
  EXPECT_EQ(name_is_uuid("123e4567-e89b-12d3-a456-426614174000"), 1);
  EXPECT_EQ(name_is_uuid("123e4567_e89b_12d3_a456_426614174000"), 1);
  EXPECT_EQ(name_is_uuid("123e4567-e89b-12d3-a456-42661417400"), 0);
  EXPECT_EQ(name_is_uuid(nullptr), 0);

  struct Case {
    const char *name, *base;
    int result;
  };
  // The suffix is matched ignoring case on both sides ("LAPTOP.lan" against base "laptop").
  // Exactly one of .lan, .local, .home or .localdomain may follow the base. A doubled suffix, no
  // suffix, another suffix, another base, or a suffix cut short or run on gives 0.
  const Case cases[] = {
      {"LAPTOP.lan", "laptop", 1},          {"laptop.LOCAL", "laptop", 1},
      {"laptop.home", "laptop", 1},         {"laptop.localdomain", "laptop", 1},
      {"laptop.lan.lan", "laptop", 0},      {"laptop", "laptop", 0},
      {"laptop.net", "laptop", 0},          {"desk.lan", "laptop", 0},
      {"laptop.la", "laptop", 0},           {"laptop.lanx", "laptop", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_has_local_suffix(c.name, c.base), c.result);
  }
  // Either argument null gives 0.
  EXPECT_EQ(name_has_local_suffix(nullptr, "x"), 0);
  EXPECT_EQ(name_has_local_suffix("x.lan", nullptr), 0);
}

// One rule case: the three input texts copied into hn_rule_input, the expected return strength,
// and the output strings, which are checked only when the strength is non-zero.
struct RuleCase {
  const char *mac, *hostname, *third;
  int result;
  const char *vendor, *model, *devtype;
};

TEST(HnRules, DeviceRules) {
  const RuleCase cases[] = {
      // Camera table: key ignoring case, the code as the name wrote it.
      {"", "VMC4041P", "", 3, "Arlo", "Arlo Pro 4 Spotlight Camera (VMC4041P)", "Smart Home"},
      {"", "vmc4041p-abc-1", "", 3, "Arlo", "Arlo Pro 4 Spotlight Camera (vmc4041p)",
       "Smart Home"},
      {"", "AVD2001B", "", 3, "Arlo", "Arlo Essential Wireless Video Doorbell (AVD2001B)",
       "Smart Home"},
      // A camera prefix that is not a key: ordinary strength.
      {"", "VMC9999-xyz", "", 2, "Arlo", "Arlo VMC9999", "Smart Home"},
      {"", "vml1", "", 2, "Arlo", "Arlo vml1", "Smart Home"},
      // Ring with the device's own MAC, however written.
      {"AA:BB:CC:DD:EE:01", "Ring-aa-bb-cc-dd-ee-01", "", 3, "Ring", "", "Smart Home"},
      {"zz", "Ring-zz", "", 0, "", "", ""},
      {"AA:BB:CC:DD:EE:01", "Ring-aa:bb:cc:dd:ee:02", "", 0, "", "", ""},
      {"AA:BB:CC:DD:EE:01", "ring-aa:bb:cc:dd:ee:01", "", 0, "", "", ""},
      {"", "Ring-aa:bb:cc:dd:ee:01", "", 0, "", "", ""},
      // Console rule: the third text only.
      {"", "", "PS5", 3, "Sony", "PS5", "Game Console"},
      {"", "", "PS4   ", 3, "Sony", "PS4", "Game Console"},
      {"", "", "PS4 Pro", 0, "", "", ""},
      {"", "", "ps4", 0, "", "", ""},
      {"", "", "PS", 0, "", "", ""},
      {"", "PS5", "", 0, "", "", ""},
      // Brand table.
      {"", "mi_doorbell_2", "", 3, "Xiaomi", "Mi Smart Video Doorbell 2", "Smart Home"},
      {"", "Mi_Doorbell_3", "", 0, "", "", ""},
      {"", "", "", 0, "", "", ""},
  };
  for (const RuleCase &c : cases) {
    SCOPED_TRACE(std::string(c.hostname) + "|" + c.third);
    // Value-initialised so every field not written below is zeroed.
    hn_rule_input in{};
    // snprintf truncates to the field and always terminates it, so long case texts cannot overrun.
    snprintf(in.mac, sizeof in.mac, "%s", c.mac);
    snprintf(in.hostname, sizeof in.hostname, "%s", c.hostname);
    snprintf(in.third, sizeof in.third, "%s", c.third);
    hn_rule_output out;
    memset(&out, 'x', sizeof out);
    EXPECT_EQ(hn_rules_apply(&in, &out), c.result);
    // On no match the output is not inspected, so it may stay filled with 'x'.
    if (c.result == 0) continue;
    EXPECT_STREQ(out.vendor, c.vendor);
    EXPECT_STREQ(out.model, c.model);
    EXPECT_STREQ(out.devtype, c.devtype);
    EXPECT_STREQ(out.os, "");
  }
}

TEST(HnRules, HostileInput) {
  hn_rule_output out;
  EXPECT_EQ(hn_rules_apply(nullptr, &out), 0);
  hn_rule_input in{};
  EXPECT_EQ(hn_rules_apply(&in, nullptr), 0);
  // Fields filled to the last byte, without their end: read within bounds.
  memset(&in, 'V', sizeof in);
  memcpy(in.hostname, "VMC", 3);
  EXPECT_EQ(hn_rules_apply(&in, &out), 2);
  EXPECT_EQ(strlen(out.model), sizeof out.model - 1);  // cut to the field
  EXPECT_EQ(strncmp(out.model, "Arlo VMCVVV", 11), 0);
}

}  // namespace
