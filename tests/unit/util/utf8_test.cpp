/*
 * Checks UTF-8 validation, the replacement of bad bytes, and cutting a string to a byte limit from
 * either end. Inputs are spelled as raw bytes, so each case shows exactly where a sequence starts,
 * breaks or is cut.
 */
#include "kevoproxy/util/utf8.h"

#include <gtest/gtest.h>

namespace kevo::utf8 {
namespace {

// U+FFFD, the replacement character. It takes three bytes, so sanitized text can be longer than
// its input.
const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, Valid) {
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("plain ascii text that is longer than eight bytes"));
  // Sequences of two, three and four bytes, then U+10FFFF, the highest code point.
  EXPECT_TRUE(valid("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  EXPECT_TRUE(valid(std::string("a\0b", 3)));
  EXPECT_FALSE(valid("\x80"));
  EXPECT_FALSE(valid("abc\xC3"));
  EXPECT_FALSE(valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  // A five-byte form; UTF-8 stops at four bytes.
  EXPECT_FALSE(valid("\xF8\x88\x80\x80\x80"));
  EXPECT_FALSE(valid("12345678\xFF"));
}

TEST(Utf8, SanitizeReplacesEveryInvalidByte) {
  // Every byte of a broken sequence gets its own replacement, not one per sequence: E2 82 gives
  // two and ED A0 80 gives three. A literal is split before "b" because the hex escape would
  // otherwise take that letter as a digit.
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\x80"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R + R},
      {"\xE2\x82x", R + R + "x"},
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},
      {"\xFF\xFE", R + R},
      {"\xF0\x9F\x98", R + R + R},
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + R},
      {"long ascii run before the bad byte\xFF and after",
       "long ascii run before the bad byte" + R + " and after"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.want) << c.in;
    EXPECT_TRUE(valid(sanitize(c.in)));
  }
}

TEST(Utf8, Head) {
  const std::string e = "\xC3\xA9";          // 2 bytes
  const std::string h = "\xE4\xB8\xAD";      // 3 bytes
  const std::string g = "\xF0\x9F\x98\x80";  // 4 bytes
  // The limit n counts bytes, and a cut inside a sequence moves back to its start. In "ab" + g +
  // "c" the four bytes of g end at 6, so 5 yields "ab" and 6 keeps g.
  struct {
    std::string s;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"", 0, ""},
      {"a" + e, 1, "a"},
      {"a" + e, 2, "a"},
      {"a" + e, 3, "a" + e},
      {h + "x", 1, ""},
      {h + "x", 2, ""},
      {h + "x", 3, h},
      {g, 3, ""},
      {"ab" + g + "c", 5, "ab"},
      {"ab" + g + "c", 6, "ab" + g},
      {e + e, 3, e},
      {"a\x80\x80\x80\x80"
       "b",
       3, "a\x80\x80"},  // stray continuation bytes: no sequence cut
  };
  for (const auto& c : cases) EXPECT_EQ(head(c.s, c.n), c.want) << c.s << " " << c.n;
}

TEST(Utf8, Tail) {
  const std::string e = "\xC3\xA9";
  const std::string h = "\xE4\xB8\xAD";
  const std::string g = "\xF0\x9F\x98\x80";
  // Here the cut moves forward instead: the last 2 bytes of e + "a" begin inside e, so only "a"
  // remains. The result may be shorter than n but never longer.
  struct {
    std::string s;
    size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},     {"abc", 2, "bc"},      {"abc", 0, ""},   {e + "a", 2, "a"},
      {e + "a", 3, e + "a"}, {"x" + h, 2, ""},      {"x" + h, 3, h},  {g + "z", 2, "z"},
      {g + "z", 4, "z"},     {g + "z", 5, g + "z"}, {"a" + g, 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.s, c.n), c.want) << c.s << " " << c.n;
}

}  // namespace
}  // namespace kevo::utf8
