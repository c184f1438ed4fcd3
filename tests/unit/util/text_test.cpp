/*
 * Pins the exact text that quote(), duration() and table() return. The first two run lists of
 * cases through a single comparison, so a new rule needs just a new row.
 */
#include "kevoproxy/util/text.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kevo::text {
namespace {

using namespace std::chrono_literals;

// The name labels a failure, since the input itself may hold unprintable bytes.
struct QuoteCase {
  const char* name;
  std::string_view in;
  std::string_view want;
};

TEST(Quote, Escapes) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "default", R"("default")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls as \\x", std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable unicode kept", "h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      {"replacement char itself kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"invalid byte", "a\xFFz", R"("a\xffz")"},
      {"truncated sequence", "a\xC3", R"("a\xc3")"},
      {"truncated 3-byte sequence", "\xE4\xB8", R"("\xe4\xb8")"},
      {"overlong form", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"astral format char", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"unassigned last code point", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.name;
}

TEST(Duration, GoForm) {
  // Below a second a single unit is used; from a minute up the smaller units stay even when zero,
  // as in 5m0s. The minimum int64 has a magnitude one above the maximum, so it cannot simply be
  // negated in 64 bits.
  const struct {
    std::chrono::nanoseconds in;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {61500ms, "1m1.5s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {-1s, "-1s"},
      {-250ms, "-250ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(c.in), c.want) << c.in.count();
}

TEST(Table, NamesAscending) {
  EXPECT_EQ(table({}), "map[]");
  // Names sort by byte value, so "B" (0x42) precedes "a" (0x61), and an empty value leaves just
  // the colon.
  EXPECT_EQ(table({{"b", "http://b"}, {"a", "x"}, {"B", ""}}), "map[B: a:x b:http://b]");
}

}  // namespace
}  // namespace kevo::text
