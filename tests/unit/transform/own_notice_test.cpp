/*
 * Checks that compression notices are taken out again when they come back inside a conversation.
 * The first test runs withoutOwnNotices on plain strings; the second runs the chat, Anthropic and
 * Responses droppers on JSON message lists and compares both the rewritten list and the returned
 * count. Both draw on the same two notices, built once by compressionNotice, so a change of its
 * wording reaches inputs and expectations together.
 */
#include "kevoproxy/transform/own_notice.h"

#include <string>

#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/chat.h"

namespace kevo::transform {
namespace {

// The notice exactly as the reply carries it.
const std::string kNotice = compressionNotice(8, 1200, 400, 0);
// The fourth argument is 3 instead of 0, which gives the form with the filtered count; the
// stripper has to recognise both forms.
const std::string kFiltered = compressionNotice(8, 1200, 400, 3);

TEST(WithoutOwnNotices, TakesOnlyLeadingNotices) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  // Blanks go only together with a notice: " \n" before the first one vanishes, while "  text"
  // without a notice keeps its two spaces. A notice after other text, or one without its closing
  // bracket, leaves the string as it was.
  const Case cases[] = {
      {"alone", kNotice, ""},
      {"alone, with the reply's newline", kNotice + "\n", ""},
      {"before the turn's own text", kNotice + "\n\nthought", "thought"},
      {"with the filtered count", kFiltered + "\n\nthought", "thought"},
      {"several, after blanks", " \n" + kNotice + "\n\n" + kFiltered + "\n\n" + kNotice + "x", "x"},
      {"in the middle stays", "see " + kNotice, "see " + kNotice},
      {"unclosed bracket stays", "[KEVO-proxy: context compressed \u2014 8 older",
       "[KEVO-proxy: context compressed \u2014 8 older"},
      {"no notice: blanks stay", "  text", "  text"},
      {"other brackets stay", "[KEVO-proxy: earlier conversation (4 messages)] x",
       "[KEVO-proxy: earlier conversation (4 messages)] x"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutOwnNotices(c.in), c.want) << c.what;
}

std::string stripped(size_t (*drop)(json::Array&), const std::string& list, size_t& changed) {
  // The parse result is dereferenced unchecked, so each list must be valid JSON with an array at
  // the top. The dropper edits that array in place, and writing it afterwards shows the edit.
  auto v = json::parse(list);
  changed = drop(v->arr());
  return json::writeCompact(*v);
}

TEST(DropOwnNotices, EachFormatKeepsItsMessagesValid) {
  // Written as JSON, the notice gets its escapes and two quotes. Cutting off both quotes leaves a
  // body that can be spliced into the raw JSON strings below, with more text after it if needed.
  const std::string n = json::writeCompact(json::Value(kNotice)).substr(1);
  const std::string q = n.substr(0, n.size() - 1);  // the notice, quoted body only
  struct Case {
    const char* what;
    size_t (*drop)(json::Array&);
    std::string in, want;
    size_t changed;
  };
  // Expected lists have their members in alphabetical order, unlike the inputs, because the
  // comparison is on the written text. In the first Responses case a reasoning item and a message
  // each lose a notice, hence the count of 2.
  const Case cases[] = {
      {"chat: reasoning alone is removed", dropOwnNoticesChat,
       R"([{"role":"assistant","content":"hi","reasoning_content":")" + q + R"("}])",
       R"([{"content":"hi","role":"assistant"}])", 1},
      {"chat: reasoning keeps its own text", dropOwnNoticesChat,
       R"([{"role":"assistant","content":"hi","reasoning":")" + q + R"(\n\nmine"}])",
       R"([{"content":"hi","reasoning":"mine","role":"assistant"}])", 1},
      {"chat: content of a call-only turn becomes null", dropOwnNoticesChat,
       R"([{"role":"assistant","content":")" + q + R"(","tool_calls":[{"id":"a"}]}])",
       R"([{"content":null,"role":"assistant","tool_calls":[{"id":"a"}]}])", 1},
      {"chat: a turn of nothing but the notice goes", dropOwnNoticesChat,
       R"([{"role":"user","content":"u"},{"role":"assistant","content":[{"type":"text","text":")" +
           q + R"("}]}])",
       R"([{"content":"u","role":"user"}])", 1},
      {"chat: a user's quote stays", dropOwnNoticesChat,
       R"([{"role":"user","content":")" + q + R"("}])",
       R"([{"content":")" + q + R"(","role":"user"}])", 0},
      {"anthropic: text blocks, never thinking", dropOwnNoticesAnthropic,
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":")" + q +
           R"(","signature":"s"},{"type":"text","text":")" + q +
           R"("},{"type":"tool_use","id":"t"}]}])",
       R"([{"content":[{"signature":"s","thinking":")" + q +
           R"(","type":"thinking"},{"id":"t","type":"tool_use"}],"role":"assistant"}])",
       1},
      {"anthropic: an emptied message goes", dropOwnNoticesAnthropic,
       R"([{"role":"assistant","content":")" + q + R"("},{"role":"user","content":"u"}])",
       R"([{"content":"u","role":"user"}])", 1},
      {"responses: output text and reasoning summary", dropOwnNoticesResponses,
       R"([{"type":"reasoning","summary":[{"type":"summary_text","text":")" + q +
           R"("}],"encrypted_content":"e"},{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
           q + R"( ok"}]}])",
       R"([{"encrypted_content":"e","summary":[],"type":"reasoning"},{"content":[{"text":"ok","type":"output_text"}],"role":"assistant","type":"message"}])",
       2},
      {"responses: an emptied message item goes", dropOwnNoticesResponses,
       R"([{"role":"assistant","content":")" + q + R"("},{"role":"user","content":"u"}])",
       R"([{"content":"u","role":"user"}])", 1},
  };
  for (const Case& c : cases) {
    size_t changed = 0;
    EXPECT_EQ(stripped(c.drop, c.in, changed), c.want) << c.what;
    EXPECT_EQ(changed, c.changed) << c.what;
  }
}

}  // namespace
}  // namespace kevo::transform
