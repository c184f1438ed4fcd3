/*
 * Checks the JSON value type and the field lookup built on it. Objects hold their members sorted
 * by key with one value per key, whether they are built in one go or through set, and the compact
 * text makes that order visible. Numbers keep their literal, which asInt reads on demand. The last
 * test parses a record and looks its fields up by exact name first, then with ASCII case ignored.
 */
#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/record.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"

namespace kevo::json {
namespace {

TEST(JsonValue, ObjectConstructorSortsAndLastDuplicateWins) {
  Value v(Object{{"b", Value::integer(1)},
                 {"a", Value::integer(2)},
                 {"b", Value::integer(3)},
                 {"c", Value("x")},
                 {"a", Value::integer(4)}});
  ASSERT_EQ(v.obj().size(), 3u);
  EXPECT_EQ(v.obj()[0].first, "a");
  EXPECT_EQ(v.obj()[1].first, "b");
  EXPECT_EQ(v.obj()[2].first, "c");
  EXPECT_EQ(writeCompact(v), R"({"a":4,"b":3,"c":"x"})");
}

TEST(JsonValue, LargeObjectSorting) {
  Object o;
  // Each key arrives twice, k7 from 57 and then from 7, so 100 entries shrink to 50.
  for (int i = 99; i >= 0; --i) {
    std::string key = std::to_string(i % 50);
    key.insert(key.begin(), 'k');
    o.emplace_back(std::move(key), Value::integer(i));
  }
  Value v(std::move(o));
  ASSERT_EQ(v.obj().size(), 50u);
  // Strictly less proves both the order and that no key is left twice. The order is by text, so
  // k10 comes before k2.
  for (size_t i = 1; i < v.obj().size(); ++i) EXPECT_LT(v.obj()[i - 1].first, v.obj()[i].first);
  // Inserted from 99 down to 0: the last occurrence of k7 is i = 7.
  EXPECT_EQ(v.find("k7")->asInt(), 7);
}

TEST(JsonValue, FindSetErase) {
  Value v = Value::object();
  EXPECT_EQ(v.find("a"), nullptr);
  v.set("m", Value::integer(1));
  v.set("a", Value("x"));
  v.set("z", Value());
  // Setting a key that exists replaces its value in place of adding a member, and the returned
  // reference is to the new value.
  Value& r = v.set("m", Value::integer(2));
  EXPECT_EQ(r.asInt(), 2);
  EXPECT_EQ(writeCompact(v), R"({"a":"x","m":2,"z":null})");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->str(), "x");
  // The pointer from find leads into the object itself, so this write shows up in the later
  // lookups and in the written text.
  v.find("a")->str() = "y";
  const Value& cv = v;
  EXPECT_EQ(cv.find("a")->strOr(), "y");
  EXPECT_TRUE(v.erase("m"));
  EXPECT_FALSE(v.erase("m"));
  EXPECT_EQ(writeCompact(v), R"({"a":"y","z":null})");
  Value notObject = Value::array();
  EXPECT_EQ(notObject.find("a"), nullptr);
  EXPECT_FALSE(notObject.erase("a"));
}

TEST(JsonValue, AsInt) {
  struct {
    const char* lit;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-17", -17},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"01", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  // Only a plain integer literal within the int64_t range converts: 1.0 and 1e3 are refused
  // although their values are whole, and 01 for its leading zero.
  for (const auto& c : cases) EXPECT_EQ(Value::number(c.lit).asInt(), c.want) << c.lit;
  // A string of digits is not a number and is not converted.
  EXPECT_EQ(Value("5").asInt(), std::nullopt);
  EXPECT_EQ(Value::integer(INT64_MIN).asInt(), INT64_MIN);
}

TEST(JsonValue, KindsAndFallbacks) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_TRUE(Value(nullptr).isNull());
  EXPECT_TRUE(Value(false).isBool());
  EXPECT_TRUE(Value("s").isString());
  EXPECT_EQ(Value::integer(3).strOr("fb"), "fb");
  EXPECT_EQ(Value::integer(3).numberText(), "3");
  EXPECT_EQ(*parse("[1]"), Value(Array{Value::number("1")}));
  // Equality does not go by numeric value: 1.0 and 1 are different.
  EXPECT_NE(*parse("[1.0]"), Value(Array{Value::number("1")}));
}

TEST(JsonRecord, FieldExactThenCaseInsensitive) {
  auto v = parse(R"({"Port":1,"port":2,"HOST":"h","keepRecent":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(field(*v, "port")->asInt(), 2);
  // The exact name wins, although port also matches once case is ignored.
  EXPECT_EQ(field(*v, "Port")->asInt(), 1);
  EXPECT_EQ(field(*v, "PORT")->asInt(), 1);  // first in key order among the folded matches
  EXPECT_EQ(field(*v, "host")->str(), "h");
  EXPECT_EQ(field(*v, "KEEPRECENT")->asInt(), 5);
  EXPECT_EQ(field(*v, "missing"), nullptr);
  // The whole name must match; a prefix of HOST is not enough.
  EXPECT_EQ(field(*v, "hos"), nullptr);
  EXPECT_EQ(field(Value::array(), "a"), nullptr);
  // Only ASCII letters fold.
  auto u = parse("{\"\xC3\x89t\xC3\xA9\":1}");
  // The two names differ only in the case of their first letter, C3 89 against C3 A9, so a match
  // could come only from folding beyond ASCII.
  EXPECT_EQ(field(*u, "\xC3\xA9t\xC3\xA9"), nullptr);
}

}  // namespace
}  // namespace kevo::json
