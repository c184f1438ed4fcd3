#include "kevoproxy/digest/lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace kevo::digest {
namespace {

TEST(TrimSpace, AsciiAndUnicodeBlanks) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" \t\r\n\v\fx y \t", "x y"},
      {"\xC2\xA0\xC2\xA0name\xC2\xA0", "name"},    // no-break spaces (tree indentation)
      {"\xE3\x80\x80x\xE2\x80\x83", "x"},          // ideographic and em space
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // é is no blank
      {"\xE2\x94\x82 x", "\xE2\x94\x82 x"},        // nor is a tree bar
      {"x\xC2", "x\xC2"},                          // a broken sequence stays
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(ShownPart, LineEndingsAndRedraws) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"text\r", "text"},  // CR of a CRLF ending
      {"text\r\r", "text"},
      {"10%\r50%\r100% done", "100% done"},
      {"10%\r100% done\r", "100% done"},
      {"\r", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(shownPart(c.in), c.want) << c.in;
}

TEST(ForEachLine, SplitsLikeAPlainSplit) {
  std::vector<std::string_view> got;
  forEachLine("a\n\nb\n", [&](std::string_view l) { got.push_back(l); });
  EXPECT_EQ(got, (std::vector<std::string_view>{"a", "", "b", ""}));
  got.clear();
  forEachLine("", [&](std::string_view l) { got.push_back(l); });
  EXPECT_EQ(got, (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace kevo::digest
