/*
 * Checks the trip from chat messages to a summarizer request and back. Messages written as JSON
 * text are parsed by a helper and rendered to a transcript, the request test puts a transcript
 * behind the fixed prompt, and the reply tests turn a status and body into either a summary or an
 * error. Expected texts are mostly compared byte for byte, so spacing, key order and escaping are
 * part of what is pinned. The tests share no state and can run in any order.
 */
#include "kevoproxy/compress/summarize.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace kevo::compress {
namespace {

// Text that is not a JSON array records a failure but does not stop the test, so the empty array
// returned then keeps the caller from reading a missing value.
json::Array msgs(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->isArray()) << text;
  return v ? v->arr() : json::Array{};
}

std::string render(std::string_view text) {
  return renderForSummary(msgs(text));
}

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

TEST(RenderForSummary, Blocks) {
  struct Case {
    const char* what;
    std::string messages;
    std::string transcript;
  };
  // Each message renders as its role, a colon, the content and a blank line. Call lists are
  // written out again with sorted keys, which is why "arguments" precedes "name" here although the
  // input has them the other way round. Values of the wrong type become empty text: role 5 leaves
  // just ":", content 12 leaves an empty line, and an empty tool name adds no slash after "tool".
  const Case cases[] = {
      {"user, assistant with a call, named tool result",
       R"([{"role":"user","content":"Rename the flag"},
           {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.go\"}"}}]},
           {"role":"tool","name":"read","tool_call_id":"c1","content":"package a"}])",
       "user:\nRename the flag\n\n"
       "assistant:\n\ntool_calls: "
       R"([{"function":{"arguments":"{\"path\":\"a.go\"}","name":"read"},"id":"c1","type":"function"}])"
       "\n\n"
       "tool/read:\npackage a\n\n"},
      {"content parts become the placeholder",
       R"([{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:x"}}]}])",
       "user:\n" + std::string(kMultimodalPlaceholder) + "\n\n"},
      {"role not a string, content absent or a number",
       R"([{"role":5,"content":"x"},{"role":"assistant"},{"role":"tool","content":12,"name":""}])",
       ":\nx\n\nassistant:\n\n\ntool:\n\n\n"},
      {"an empty tool call list adds nothing",
       R"([{"role":"assistant","content":"hi","tool_calls":[]}])", "assistant:\nhi\n\n"},
      {"escaping in the call list",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"x","function":{"name":"run","arguments":"a<b&c>"}}]}])",
       "assistant:\n\ntool_calls: "
       R"([{"function":{"arguments":"a\u003cb\u0026c\u003e","name":"run"},"id":"x"}])"
       "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.messages), c.transcript) << c.what;
}

TEST(RenderForSummary, LongTextsAreCutUnlessTheMessageWritesAFile) {
  auto tool = [](size_t n) {
    return R"([{"role":"tool","tool_call_id":"c","content":")" + repeat('a', n) + R"("}])";
  };
  // 2400 is exactly the 1200 kept at the head plus the 1200 kept at the tail, so a cut would drop
  // nothing.
  EXPECT_EQ(render(tool(2400)), "tool:\n" + repeat('a', 2400) + "\n\n");
  const std::string cut = render(tool(3000));
  EXPECT_TRUE(cut.starts_with("tool:\n[KEVO: tool output pruned, was 3000 chars \u2014")) << cut;
  // Of the 3000 characters the middle 600 go. Only the start of the notice and the kept ends are
  // compared, so the rest of its wording may change freely.
  std::string headTail = "\n";
  headTail += repeat('a', 1200) + "\n\u2026\n" + repeat('a', 1200) + "\n\n";
  EXPECT_TRUE(cut.ends_with(headTail)) << cut;

  // A 10,000-byte edit call stays whole, its content included.
  const std::string args = repeat('e', 10000);
  // The content alone is as long as the tool output that was cut above, so it is the edit call
  // that keeps this message whole.
  const std::string edit = R"([{"role":"assistant","content":")" + repeat('c', 3000) +
                           R"(","tool_calls":[{"id":"w","function":{"name":"edit","arguments":")" +
                           args + R"("}}]}])";
  const std::string whole = render(edit);
  EXPECT_NE(whole.find(repeat('c', 3000)), std::string::npos);
  EXPECT_NE(whole.find(args), std::string::npos);
  EXPECT_EQ(whole.find("[KEVO:"), std::string::npos);

  // Only the five write tools count, case-sensitively.
  const std::string shout =
      R"([{"role":"assistant","content":")" + repeat('c', 3000) +
      R"(","tool_calls":[{"id":"w","function":{"name":"Edit","arguments":"x"}}]}])";
  // With "Edit" the same 3000 characters of content are cut, and the notice speaks of tool output
  // even though this is an assistant message.
  EXPECT_NE(render(shout).find("[KEVO: tool output pruned"), std::string::npos);
}

TEST(SummaryPrompt, ThirtyTwoLinesEndingInTwoLineFeeds) {
  const std::string_view p = kSummaryPrompt;
  // The count is of line feeds and includes the two at the end, which leave a blank line before
  // the transcript.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 32);
  EXPECT_TRUE(p.starts_with("You are compressing an AI coding agent's conversation history"));
  EXPECT_TRUE(p.ends_with("No text outside the sections.\n\n"));
  EXPECT_NE(p.find("\n## Execution Anchors\n<exact commands,"), std::string_view::npos);
  // The prompt quotes the marker that the renderer writes into cut texts. The two have to change
  // together, or the model is told about a marker it will not meet.
  EXPECT_NE(p.find("\n- Tool calls marked \"[KEVO: tool output pruned\" were cut off: never "),
            std::string_view::npos);
}

TEST(SummaryRequestBody, CompactSortedWithThePromptBeforeTheText) {
  const std::string body = summaryRequestBody("m<1>", "user:\nhi\n\n", 1200);
  std::string content;
  content.append(kSummaryPrompt).append("user:\nhi\n\n");
  // Prompt and transcript travel as one user message with nothing added between them. Keys are in
  // sorted order at each level, without spaces, and the model name shows that angle brackets are
  // escaped.
  std::string expected =
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1200,"messages":[{"content":)" +
      json::quoteString(content) + R"(,"role":"user"}],"model":"m\u003c1\u003e","temperature":0})";
  EXPECT_EQ(body, expected);
}

TEST(ReadSummaryReply, TextsAndErrors) {
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    std::string summary;
    std::string error;
  };
  const std::string long503 = repeat('z', 300);
  // The text is taken from content, then reasoning_content, then reasoning, and a field holding
  // just whitespace counts as empty. In each case exactly one of summary and error is filled.
  // Errors quote the body with its line breaks turned into spaces, cut after 200 bytes.
  const Case cases[] = {
      {"content, trimmed", 200, R"({"choices":[{"message":{"content":"  ## Task\nx \n"}}]})",
       "## Task\nx", ""},
      {"reasoning_content when content is empty", 200,
       R"({"choices":[{"message":{"content":"","reasoning_content":"thought"}}]})", "thought", ""},
      {"reasoning last", 200,
       R"({"choices":[{"message":{"content":" ","reasoning_content":"\n","reasoning":"r"}}]})", "r",
       ""},
      {"all blank", 200, R"({"choices":[{"message":{"content":" ","reasoning":"\t"}}]})", "",
       R"(summarizer reply has no text in its first choice (response: {"choices":[{"message":{"content":" ","reasoning":"\t"}}]}))"},
      {"no message", 200, R"({"choices":[{}]})", "",
       R"(summarizer reply has no text in its first choice (response: {"choices":[{}]}))"},
      {"no choices", 200, R"({"choices":[]})", "",
       R"(summarizer reply has no choices (response: {"choices":[]}))"},
      {"error status with the first 200 bytes", 503, long503, "",
       "summarizer answered status 503 Service Unavailable (response: " + repeat('z', 200) +
           "\u2026)"},
      {"not JSON, on one line", 200, "<html>\n<b>busy</b>", "",
       "summarizer reply is not a JSON object (response: <html> <b>busy</b>)"},
      {"JSON but not an object", 200, "null", "",
       "summarizer reply is not a JSON object (response: null)"},
      {"empty body", 200, "", "", "summarizer reply is not a JSON object (empty body)"},
  };
  for (const auto& c : cases) {
    const std::string statusText =
        c.status == 503 ? "503 Service Unavailable" : std::to_string(c.status) + " OK";
    SummaryResult r = readSummaryReply(c.status, statusText, c.body);
    EXPECT_EQ(r.summary, c.summary) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

// The limit covers the kept bytes and not the mark: "abcd" cut at 3 keeps three bytes and gains
// the ellipsis, so the result can be longer than the limit and even than the input.
TEST(TruncStr, CutsBytesAndMarksTheCut) {
  EXPECT_EQ(truncStr("abc", 3), "abc");
  EXPECT_EQ(truncStr("abcd", 3), "abc\u2026");
  EXPECT_EQ(truncStr("", 0), "");
}

}  // namespace
}  // namespace kevo::compress
