/*
 * Checks the scan that locates the elements of a named list in the text of a JSON object. The scan
 * answers with spans, and elementsOf cuts each one back out of the same text, so the cases compare
 * exact source bytes. One table covers both texts that yield elements and texts the scan refuses.
 * The last test covers what else comes back: the spans of other requested members and the offsets
 * of the list's brackets.
 */
#include "kevoproxy/json/spans.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kevo::json {
namespace {

// The elements' texts, or "none" when the scan gives up.
std::vector<std::string> elementsOf(std::string_view text, std::string_view list = "messages") {
  std::optional<ListSpans> s = findListSpans(text, list);
  // Cannot be mistaken for a result: an empty list gives an empty vector, and a string element
  // would keep its quotes.
  if (!s) return {"none"};
  std::vector<std::string> out;
  for (const Span& e : s->elements) out.emplace_back(e.of(text));
  return out;
}

TEST(ListSpans, ElementsOfTheListOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"compact",
       R"({"model":"m","messages":[{"a":1},[2],"s",3,null]})",
       {R"({"a":1})", "[2]", R"("s")", "3", "null"}},
      {"blanks around everything",
       " {\n \"messages\" :\t[ {\"a\" : 1} ,\r\n 2 ] , \"x\":1 } ",
       {R"({"a" : 1})", "2"}},
      {"empty list", R"({"messages":[]})", {}},
      {"brackets and quotes inside strings",
       R"({"messages":["a]b,c","q\"]","\\",{"k":"}{]["}]})",
       {R"("a]b,c")", R"("q\"]")", R"("\\")", R"({"k":"}{]["})"}},
      {"a member of the same name deeper down is not the list",
       R"({"meta":{"messages":[9]},"messages":[1]})",
       {"1"}},
      {"the list's name inside a string value",
       R"({"note":"\"messages\":[5]","messages":[1]})",
       {"1"}},
      {"another list name", R"({"input":[1,2]})", {"1", "2"}},
      // Gives up.
      {"absent", R"({"model":"m"})", {"none"}},
      {"not a list", R"({"messages":{"a":1}})", {"none"}},
      {"repeated", R"({"messages":[1],"messages":[2]})", {"none"}},
      {"a key with an escape", R"({"mess\u0061ges":[1]})", {"none"}},
      {"not an object", R"([{"messages":[1]}])", {"none"}},
      {"truncated list", R"({"messages":[1,{"a":2})", {"none"}},
      {"truncated string", R"({"messages":["abc)", {"none"}},
      {"missing comma", R"({"messages":[1 2]})", {"none"}},
      {"missing colon", R"({"messages" [1]})", {"none"}},
      {"unbalanced closer", R"({"messages":[1,]]})", {"none"}},
      {"empty text", "", {"none"}},
  };
  for (const Case& c : cases) {
    // The list name hangs on the case's name, so renaming that case makes it look for messages and
    // fail.
    const std::string_view list =
        std::string_view(c.name) == "another list name" ? "input" : "messages";
    EXPECT_EQ(elementsOf(c.text, list), c.want) << c.name;
  }
}

TEST(ListSpans, OtherMembersTheLastOfARepeatedKey) {
  const std::string text = R"({"model":"a","messages":[1],"stream":true,"model":"b"})";
  // Results follow the order of the names asked for, not their order in the text: 0 is model, 1 is
  // absent, 2 is stream.
  std::optional<ListSpans> s = findListSpans(text, "messages", {"model", "absent", "stream"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->members[0].of(text), R"("b")");
  // An end of 0 marks a member that was not found; a real value comes after the opening brace and
  // its key, so it cannot end there.
  EXPECT_EQ(s->members[1].end, 0u);
  EXPECT_EQ(s->members[2].of(text), "true");
  EXPECT_EQ(text[s->open], '[');
  EXPECT_EQ(text[s->close], ']');
}

}  // namespace
}  // namespace kevo::json
