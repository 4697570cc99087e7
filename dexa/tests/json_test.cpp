// JSON accessors.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "utils/json.h"
#include "test_util.h"

namespace {

// A value that is not a JSON number (the string "5"), a missing key, a null object and a number
// out of range (1e20) all read as JSON_NUM_ABSENT, while 5.9 reads as 5. Keys match without regard
// to case, so "big" finds "Big" and "STR" finds "str".
TEST(Json, Getters) {
  JsonPtr o = parse(R"({"s":"5","n":5.9,"neg":-3,"Big":1e20,"arr":["x",2,"y"],"str":"v"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(json_get_num(o.get(), "s"), JSON_NUM_ABSENT);
  EXPECT_EQ(json_get_num(o.get(), "n"), 5);
  EXPECT_EQ(json_get_num(o.get(), "neg"), -3);
  EXPECT_EQ(json_get_num(o.get(), "big"), JSON_NUM_ABSENT);  // case-insensitive, out of range
  EXPECT_EQ(json_get_num(o.get(), "missing"), JSON_NUM_ABSENT);
  EXPECT_EQ(json_get_num(nullptr, "n"), JSON_NUM_ABSENT);
  EXPECT_STREQ(json_get_str(o.get(), "STR"), "v");
  EXPECT_EQ(json_get_str(o.get(), "n"), nullptr);
  // Array elements are indexed from zero and must have the asked type: index 1 holds the number 2,
  // so it has no string, and index 0 holds "x", so it has no number; -1 and 3 fall outside the
  // three elements.
  EXPECT_STREQ(json_array_get_str(o.get(), "arr", 2), "y");
  EXPECT_EQ(json_array_get_str(o.get(), "arr", 1), nullptr);
  EXPECT_EQ(json_array_get_str(o.get(), "arr", -1), nullptr);
  EXPECT_EQ(json_array_get_str(o.get(), "arr", 3), nullptr);
  EXPECT_EQ(json_array_get_num(o.get(), "arr", 1), 2);
  EXPECT_EQ(json_array_get_num(o.get(), "arr", 0), JSON_NUM_ABSENT);
  EXPECT_EQ(json_get_item(o.get(), nullptr), nullptr);
}

// The setters replace a member of the same type in its place, append a new one at the end, and
// refuse with -1 a member of another type; json_set_item replaces any type (the object "o" becomes
// true) but refuses a null item.
TEST(Json, Setters) {
  JsonPtr o = parse(R"({"s":"a","n":1,"o":{}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(json_set_str(o.get(), "s", "longer text"), 0);
  EXPECT_EQ(json_set_str(o.get(), "t", "new"), 0);
  EXPECT_EQ(json_set_str(o.get(), "n", "x"), -1);  // not a string member
  EXPECT_EQ(json_set_num(o.get(), "n", 7), 0);
  EXPECT_EQ(json_set_num(o.get(), "s", 7), -1);
  EXPECT_EQ(json_set_num(o.get(), "m", -2), 0);
  EXPECT_EQ(json_set_item(o.get(), "o", cJSON_CreateTrue()), 0);
  EXPECT_EQ(json_set_item(o.get(), "p", cJSON_CreateNull()), 0);
  EXPECT_EQ(json_set_item(o.get(), "q", nullptr), -1);
  EXPECT_EQ(json_set_str(nullptr, "s", "x"), -1);
  EXPECT_EQ(print(o.get()), R"({"s":"longer text","n":7,"o":true,"t":"new","m":-2,"p":null})");
}

// A last argument of 1 compares strings without case, so "Printer" matches "printer" and adds
// nothing; with 0 it compares exactly and is appended. A missing member is created as an array,
// and the second 4 is skipped.
TEST(Json, ArrayAddUnique) {
  JsonPtr o = parse(R"({"types":["printer"],"s":"text"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(json_array_add_unique_str(o.get(), "types", "Printer", 1), 0);
  EXPECT_EQ(print(o.get()), R"({"types":["printer"],"s":"text"})");
  EXPECT_EQ(json_array_add_unique_str(o.get(), "types", "Printer", 0), 0);
  EXPECT_EQ(json_array_add_unique_num(o.get(), "ids", 4, 1), 0);
  EXPECT_EQ(json_array_add_unique_num(o.get(), "ids", 4, 1), 0);
  EXPECT_EQ(json_array_add_unique_num(o.get(), "ids", 5, 1), 0);
  // A member that is not an array cannot take elements.
  EXPECT_EQ(json_array_add_unique_str(o.get(), "s", "x", 0), -1);
  EXPECT_EQ(print(o.get()), R"({"types":["printer","Printer"],"s":"text","ids":[4,5]})");
}

// With the flag set, every earlier match is removed before the value goes to the front: "b" drops
// both "B" and "b", giving ["b","a","c"], and 1 drops both 1s, giving [1,2,3]. With the flag
// clear, duplicates stay, so "m" ends as [9,9].
TEST(Json, ArrayPushFront) {
  JsonPtr o = parse(R"({"l":["a","B","c","b"],"n":[1,2,1,3]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(json_array_push_front_str(o.get(), "l", "b", 1), 0);
  EXPECT_EQ(json_array_push_front_num(o.get(), "n", 1, 1), 0);
  EXPECT_EQ(json_array_push_front_str(o.get(), "new", "x", 1), 0);
  EXPECT_EQ(json_array_push_front_num(o.get(), "m", 9, 0), 0);
  EXPECT_EQ(json_array_push_front_num(o.get(), "m", 9, 0), 0);
  EXPECT_EQ(print(o.get()), R"({"l":["b","a","c"],"n":[1,2,3],"new":["x"],"m":[9,9]})");
}

// The object is printed unformatted and followed by a newline; a null object prints nothing.
TEST(Json, PrintFile) {
  JsonPtr o = parse(R"({"a":1})");
  EXPECT_EQ(capture([&o](FILE *f) {
              json_print_file(o.get(), 0, f);
              json_print_file(nullptr, 0, f);
            }),
            "{\"a\":1}\n");
}

}  // namespace
