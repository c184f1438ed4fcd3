/*
 * Checks the rewriting of Anthropic and Responses requests, which shortens stale tool outputs,
 * drops old reasoning and masks secrets before a body is forwarded. Small builders make message
 * lists; the rule tests pass these to transformAnthropicMessages() or transformResponsesItems(),
 * which edit the list in place and return a tally. Other tests send whole bodies through
 * transformBridge(), where whatever cannot be read must come out byte for byte. Staleness ties the
 * rules together: the newest keepRecent entries and the run after the last user turn are spared,
 * unless a run limit or a governor decides on cuts. Masking alone ignores it.
 */
#include "kevoproxy/transform/bridge.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/util/counters.h"
#include "temp_dir_test.h"

namespace kevo::transform {
namespace {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

// A text that does not parse fails the test but still returns an empty Value, so the remaining
// checks can run.
Value parse(std::string_view s) {
  std::optional<Value> v = json::parse(s);
  EXPECT_TRUE(v) << s;
  return v ? std::move(*v) : Value();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns off masking, digests and the archive, leaving the duplicate, error, size and reasoning
// rules. The tallies below then hold only what the rule under test did.
Settings quiet(int64_t keepRecent = 2) {
  Settings s;
  s.keepRecent = keepRecent;
  s.redactSecrets = false;
  s.filterToolOutput = false;
  s.pruneArchive = false;
  return s;
}

// A made-up key in a shape the masking recognises.
const std::string kKey = "sk-" + std::string(40, 'A');

// ---- Anthropic builders -------------------------------------------------------

Value text(std::string t) {
  return Value(Object{{"type", Value("text")}, {"text", Value(std::move(t))}});
}
// The input is parsed into a JSON value, as Anthropic sends tool input as an object; the Responses
// calls further down carry their arguments as a string.
Value toolUse(std::string id, std::string name, std::string input) {
  return Value(Object{{"type", Value("tool_use")},
                      {"id", Value(std::move(id))},
                      {"name", Value(std::move(name))},
                      {"input", parse(input)}});
}
// is_error is added only when true, so an ordinary result has no such member at all.
Value toolResult(std::string id, Value content, bool isError = false) {
  Object o{{"type", Value("tool_result")},
           {"tool_use_id", Value(std::move(id))},
           {"content", std::move(content)}};
  if (isError) o.emplace_back("is_error", Value(true));
  return Value(std::move(o));
}
Value thinking(std::string t) {
  return Value(Object{{"type", Value("thinking")},
                      {"thinking", Value(std::move(t))},
                      {"signature", Value("EqQBCkYIBxgC")}});
}
Value turn(std::string role, Array blocks) {
  return Value(Object{{"role", Value(std::move(role))}, {"content", Value(std::move(blocks))}});
}
// A stale exchange (call, result), then a user turn and two padding turns, so that
// with keepRecent 2 everything before the user turn is stale.
Array exchange(Value use, Value result) {
  // The call sits at index 0 and its result at 1, which is where the tests look afterwards. The
  // user turn is 2, and the padding at 3 and 4 uses up the two recent places.
  return {turn("assistant", {std::move(use)}), turn("user", {std::move(result)}),
          turn("user", {text("go on")}), turn("assistant", {text("a")}),
          turn("assistant", {text("b")})};
}
// Returns a reference into the list, so it must be read before the list changes. Message, block
// and member have to exist; nothing is checked here.
const Value& resultContent(const Array& list, size_t msg, size_t block = 0) {
  return *list[msg].find("content")->arr()[block].find("content");
}

// ---- kind, textOf, withText -----------------------------------------------------

TEST(BridgeKind, FromMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string_view> want;
  };
  // A query and a prefix before /v1 are accepted, but the path has to end in the endpoint's name,
  // so count_tokens and cancel do not match. The method is compared with its case.
  const Case cases[] = {
      {"POST", "/v1/messages", kAnthropic},
      {"POST", "/v1/messages?beta=true", kAnthropic},
      {"POST", "/anthropic/v1/messages", kAnthropic},
      {"POST", "/v1/responses", kResponses},
      {"POST", "/v1/responses?x=1", kResponses},
      {"GET", "/v1/messages", std::nullopt},
      {"post", "/v1/messages", std::nullopt},
      {"POST", "/v1/messages/count_tokens", std::nullopt},
      {"POST", "/v1/chat/completions", std::nullopt},
      {"POST", "/v1/responses/abc/cancel", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bridgeKind(c.method, c.path), c.want) << c.path;
}

TEST(TextOf, EveryShape) {
  EXPECT_EQ(textOf(Value("abc")), "abc");
  // Only string "text" members of the list's objects are joined, with or without a type. The bare
  // "c" and the number 3 add nothing, which leaves "ab".
  EXPECT_EQ(
      textOf(parse(R"([{"type":"text","text":"a"},{"type":"image"},{"text":"b"},"c",{"text":3}])")),
      "ab");
  EXPECT_EQ(textOf(Value::integer(3)), "");
  EXPECT_EQ(textOf(Value()), "");
  // An object outside a list has no text, even with a "text" member.
  EXPECT_EQ(textOf(parse(R"({"text":"x"})")), "");
}

TEST(WithText, EveryShape) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Anything but a list is replaced by the plain string. In a list the first text block takes the
  // new text, later text blocks go, and other elements keep their order. Without a text block, one
  // is put in front.
  const Case cases[] = {
      {R"("old")", R"("new")"},
      {"null", R"("new")"},
      {R"({"text":"x"})", R"("new")"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])",
       R"([{"text":"new","type":"text"},{"type":"image"}])"},
      {R"([{"type":"image"},{"type":"text","text":"a"}])",
       R"([{"type":"image"},{"text":"new","type":"text"}])"},
      {R"([{"type":"image"},7])", R"([{"text":"new","type":"K"},{"type":"image"},7])"},
      {"[]", R"([{"text":"new","type":"K"}])"},
  };
  for (const Case& c : cases) {
    Value v = parse(c.in);
    // Edits v in place. "K" is the type for a block that has to be added; an existing text block
    // keeps its own type.
    withText(v, "new", "K");
    // The writer puts members in name order, so "text" comes before "type" here whatever the order
    // of the input.
    EXPECT_EQ(json::writeCompact(v), c.want) << c.in;
  }
}

// ---- Anthropic rules ------------------------------------------------------------

TEST(AnthropicRules, OneStaleResult) {
  const std::string errTail = "\nerror: boom";
  struct Case {
    const char* name;
    Value result;
    std::string want;  // the result's text afterwards ("" = unchanged)
    tStats tally;
  };
  const std::string plain300(300, 'p');
  // Long enough, and flagged is_error below, to be cut, so only its opening marker can be what
  // protects it.
  const std::string marked = "[KEVO: duplicate" + std::string(9000, 'm');
  // An errored result keeps its first 200 characters and gets a marker, so one of 300 is cut and
  // one of 150 is left as it was. The error may come from the flag or from the text. The last case
  // is measured on the joined text, 3 * 4000 = 12,000 characters, not block by block.
  const std::vector<Case> cases = {
      {"is_error forces the errored cut",
       toolResult("t1", Value(plain300), true),
       plain300.substr(0, 200) + std::string(kErroredMarker),
       {.Purged = 1}},
      {"is_error on a short result", toolResult("t1", Value(std::string(150, 'p')), true), "", {}},
      {"errored by its text",
       toolResult("t1", Value(plain300 + errTail)),
       plain300.substr(0, 200) + std::string(kErroredMarker),
       {.Purged = 1}},
      {"clean result stays", toolResult("t1", Value(plain300)), "", {}},
      {"a marked result is left alone", toolResult("t1", Value(marked), true), "", {}},
      {"oversized, joined from three blocks",
       toolResult("t1", Value(Array{text(std::string(4000, 'a')), text(std::string(4000, 'b')),
                                    text(std::string(4000, 'c'))})),
       prunedMarker(std::string(4000, 'a') + std::string(4000, 'b') + std::string(4000, 'c'), 1500,
                    ""),
       {.Pruned = 1}},
  };
  for (const Case& c : cases) {
    Array list = exchange(toolUse("t1", "Bash", R"({"command":"make"})"), c.result);
    // Copied before the call, because the transform changes the list itself.
    const std::string before = textOf(resultContent(list, 1));
    EXPECT_EQ(transformAnthropicMessages(list, quiet()), c.tally) << c.name;
    EXPECT_EQ(textOf(resultContent(list, 1)), c.want.empty() ? before : c.want) << c.name;
  }
}

TEST(AnthropicRules, MultiBlockResultKeepsOneTextAndItsImage) {
  const Value image = parse(R"({"type":"image","source":{"type":"base64","data":"iVBO"}})");
  Array list = exchange(toolUse("t1", "Read", R"({"file_path":"a"})"),
                        toolResult("t1", Value(Array{text(std::string(4000, 'a')), image,
                                                     text(std::string(4000, 'b'))})));
  EXPECT_EQ(transformAnthropicMessages(list, quiet()).Pruned, 1);
  const Array& parts = resultContent(list, 1).arr();
  ASSERT_EQ(parts.size(), 2u);
  // The count is that of both texts together, 4000 + 4000. The marker takes the place of the first
  // block and the second disappears, while the image between them stays.
  EXPECT_TRUE(parts[0].find("text")->str().starts_with("[KEVO: tool output pruned, was 8000"));
  EXPECT_EQ(parts[1], image);
}

TEST(AnthropicRules, DuplicateKeyIgnoresMemberOrderAndSpacing) {
  Array list = {
      turn("assistant", {toolUse("t1", "read", R"({"path":"a","n":1})")}),
      turn("user", {toolResult("t1", Value("same"))}),
      turn("assistant", {toolUse("t2", "read", R"({"n":1, "path":"a"})")}),
      turn("user", {toolResult("t2", Value("same"))}),
      turn("user", {text("go on")}),
      turn("assistant", {text("a")}),
      turn("assistant", {text("b")}),
  };
  // Both inputs are the same object once parsed, so the calls are equal. The older result gets the
  // marker and the newest copy stays readable for the model.
  EXPECT_EQ(transformAnthropicMessages(list, quiet()).Deduped, 1);
  EXPECT_EQ(resultContent(list, 1).str(), kDuplicateMarker);
  EXPECT_EQ(resultContent(list, 3).str(), "same");
}

TEST(AnthropicRules, Thinking) {
  struct Case {
    const char* name;
    Array blocks;
    bool strip;
    size_t keptBlocks;
    int64_t reasoning;
  };
  const Value redacted = parse(R"({"type":"redacted_thinking","data":"EmwK"})");
  // When a turn holds nothing but thinking, its last block stays so that the content does not
  // become empty. The tally is nevertheless 2 there, with one block left.
  const std::vector<Case> cases = {
      {"thinking and text", {thinking("x"), text("t")}, true, 1, 1},
      {"only two thinking blocks keep the last", {thinking("x"), redacted}, true, 1, 2},
      {"setting off", {thinking("x"), redacted, text("t")}, false, 3, 0},
  };
  for (const Case& c : cases) {
    // Turn 0 is stale. The assistant turns at 2 and 3 are the two that keepRecent protects.
    Array list = {turn("assistant", c.blocks), turn("user", {text("go")}),
                  turn("assistant", {thinking("recent")}), turn("assistant", {thinking("r2")})};
    Settings s = quiet();
    s.stripReasoning = c.strip;
    EXPECT_EQ(transformAnthropicMessages(list, s).Reasoning, c.reasoning) << c.name;
    EXPECT_EQ(list[0].find("content")->arr().size(), c.keptBlocks) << c.name;
    // Compares pointers, not letters. That works because c refers to an element of cases, so the
    // pointer is equal for this one case only.
    if (c.name == cases[1].name) {
      EXPECT_EQ(list[0].find("content")->arr()[0], redacted);
    }
    EXPECT_EQ(list[2].find("content")->arr().size(), 1u) << "recent turns keep their thinking";
  }
}

TEST(AnthropicRules, LastUserTurnCountsEvenWithOnlyToolResults) {
  // The current run after the last user turn (here a tool-result-only turn) stays.
  Array list = {turn("user", {text("start")}),
                turn("assistant", {thinking("x"), text("a")}),
                turn("user", {toolResult("t0", Value("r"))}),
                turn("assistant", {thinking("y"), text("b")}),
                turn("assistant", {thinking("z"), text("c")}),
                turn("assistant", {text("d")}),
                turn("assistant", {text("e")})};
  // With keepRecent 1, turns 0 to 5 would be stale by count alone and three of them would lose
  // thinking. The user turn at index 2 ends the stale part earlier, so only turn 1 changes.
  EXPECT_EQ(transformAnthropicMessages(list, quiet(1)).Reasoning, 1);
  EXPECT_EQ(list[3].find("content")->arr().size(), 2u);
}

TEST(AnthropicRules, MasksToolTrafficInEveryTurn) {
  Array list = {
      turn("user", {text("my key " + kKey)}),
      turn("assistant", {toolUse("t1", "Bash", R"({"command":"echo )" + kKey + R"(","n":1})")}),
      turn("user", {toolResult("t1", Value(Array{text("KEY=" + kKey), text("tail")}))})};
  // Three messages with keepRecent 6 leave nothing stale, so every change below comes from
  // masking.
  Settings s = quiet(6);
  s.redactSecrets = true;
  // One for the call's input and one for the result.
  EXPECT_EQ(transformAnthropicMessages(list, s).Redacted, 2);
  EXPECT_EQ(textOf(*list[0].find("content")), "my key " + kKey) << "user text is not tool traffic";
  const std::string all = json::writeCompact(Value(list));
  // The first and the last occurrence being the same means that the key appears exactly once.
  EXPECT_EQ(all.find(kKey), all.rfind(kKey)) << "only the user's own text keeps it";
  // Masking writes the joined text back as a single block, so the second text block "tail" is
  // merged into the first.
  EXPECT_EQ(resultContent(list, 2).arr().size(), 1u);
  s.redactSecrets = false;
  Array again = {turn("user", {toolResult("t1", Value("KEY=" + kKey))})};
  EXPECT_EQ(transformAnthropicMessages(again, s), tStats{});
}

// ---- Responses rules -----------------------------------------------------------------

Value item(std::string_view json) {
  return parse(json);
}
// The same tail as in exchange(): a user message and two recent items, so that with keepRecent 2
// whatever is put before it is stale.
Array responsesPad() {
  return {item(R"({"type":"message","role":"user","content":"go"})"),
          item(R"({"type":"message","role":"assistant","content":"a"})"),
          item(R"({"type":"message","role":"assistant","content":"b"})")};
}

TEST(ResponsesRules, ReasoningItemsKeepAnEmptySummary) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    int64_t reasoning;
  };
  // The summary is emptied but kept as [], while content is removed outright, even when null. Each
  // of the two counts once, hence 2 in the first case. encrypted_content is never touched, and a
  // missing summary is not invented.
  const Case cases[] = {
      {"summary and content",
       R"({"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"s"}],"content":[{"type":"reasoning_text","text":"c"}],"encrypted_content":"gAAA"})",
       R"({"encrypted_content":"gAAA","id":"rs","summary":[],"type":"reasoning"})", 2},
      {"already empty summary, null content",
       R"({"type":"reasoning","summary":[],"content":null,"encrypted_content":"gAAA"})",
       R"({"encrypted_content":"gAAA","summary":[],"type":"reasoning"})", 1},
      {"no summary member is not added", R"({"type":"reasoning","encrypted_content":"gAAA"})",
       R"({"encrypted_content":"gAAA","type":"reasoning"})", 0},
  };
  for (const Case& c : cases) {
    Array list = {item(c.in)};
    // The temporary array lives until the loop ends, so its elements can be moved out.
    for (Value& v : responsesPad()) list.push_back(std::move(v));
    EXPECT_EQ(transformResponsesItems(list, quiet()).Reasoning, c.reasoning) << c.name;
    EXPECT_EQ(json::writeCompact(list[0]), c.want) << c.name;
  }
}

TEST(ResponsesRules, OutputsAndCalls) {
  const std::string call1 =
      R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"command\":\"ls\"}"})";
  const std::string call2 =
      R"({"type":"function_call","call_id":"c2","name":"shell","arguments":"{\"command\":\"ls\"}"})";
  const std::string call2spaced =
      R"({"type":"function_call","call_id":"c2","name":"shell","arguments":"{\"command\": \"ls\"}"})";
  struct Case {
    const char* name;
    Array items;
    std::string want;  // item 1 afterwards
    tStats tally;
  };
  // Each case puts a call and its output at 0 and 1 and a second pair at 2 and 3. The older output
  // is replaced only if the later one equals it: "x" and "x" count as a duplicate, "x" and "y" do
  // not. In the image case the picture stays behind the added marker text.
  const std::vector<Case> cases = {
      {"duplicate",
       {item(call1), item(R"({"type":"function_call_output","call_id":"c1","output":"x"})"),
        item(call2), item(R"({"type":"function_call_output","call_id":"c2","output":"x"})")},
       R"({"call_id":"c1","output":"[KEVO: duplicate tool output pruned; identical later call kept]","type":"function_call_output"})",
       {.Deduped = 1}},
      {"the same call printing something else later is no duplicate",
       {item(call1), item(R"({"type":"function_call_output","call_id":"c1","output":"x"})"),
        item(call2), item(R"({"type":"function_call_output","call_id":"c2","output":"y"})")},
       R"({"call_id":"c1","output":"x","type":"function_call_output"})",
       {}},
      {"arguments compared as sent",
       {item(call1), item(R"({"type":"function_call_output","call_id":"c1","output":"x"})"),
        item(call2spaced), item(R"({"type":"function_call_output","call_id":"c2","output":"y"})")},
       R"({"call_id":"c1","output":"x","type":"function_call_output"})",
       {}},
      {"a list without text gets one in front",
       {item(call1),
        item(
            R"({"type":"function_call_output","call_id":"c1","output":[{"type":"input_image","image_url":"data:"}]})"),
        item(call2),
        item(
            R"({"type":"function_call_output","call_id":"c2","output":[{"type":"input_image","image_url":"data:"}]})")},
       R"({"call_id":"c1","output":[{"text":"[KEVO: duplicate tool output pruned; identical later call kept]","type":"input_text"},{"image_url":"data:","type":"input_image"}],"type":"function_call_output"})",
       {.Deduped = 1}},
      {"custom tool outputs are pruned too",
       {item(R"({"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"P"})"),
        item(R"({"type":"custom_tool_call_output","call_id":"c1","output":"ok"})"),
        item(R"({"type":"custom_tool_call","call_id":"c2","name":"apply_patch","input":"P"})"),
        item(R"({"type":"custom_tool_call_output","call_id":"c2","output":"ok"})")},
       R"({"call_id":"c1","output":"[KEVO: duplicate tool output pruned; identical later call kept]","type":"custom_tool_call_output"})",
       {.Deduped = 1}},
  };
  for (const Case& c : cases) {
    // Copied because the cases are const and the transform edits the list in place.
    Array list = c.items;
    for (Value& v : responsesPad()) list.push_back(std::move(v));
    EXPECT_EQ(transformResponsesItems(list, quiet()), c.tally) << c.name;
    EXPECT_EQ(json::writeCompact(list[1]), c.want) << c.name;
  }
}

TEST(ResponsesRules, TypelessUserMessagesAreNoUserTurn) {
  // Reasoning items sit at 0, 2, 4 and 5, with the user messages at 1 and 3.
  Array list = {
      item(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]})"),
      item(R"({"role":"user","content":"typeless"})"),
      item(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]})"),
      item(R"({"role":"user","content":"typeless"})"),
      item(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]})"),
      item(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]})"),
  };
  // No last user turn: all but the last 2 are stale, so 2 reasoning items change.
  Array typeless = list;
  EXPECT_EQ(transformResponsesItems(typeless, quiet()).Reasoning, 2);
  // A typed user message at index 1 ends the stale part there.
  list[1] = item(R"({"type":"message","role":"user","content":"typed"})");
  // Only the item at 0 is still stale. Index 2 now belongs to the current run and keeps its
  // summary, although it is not among the last two.
  EXPECT_EQ(transformResponsesItems(list, quiet()).Reasoning, 1);
}

TEST(ResponsesRules, MasksCallsAndOutputsEverywhere) {
  Array list = {
      item(
          R"({"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"command\":\"echo )" +
          kKey + R"(\"}"})"),
      item(
          R"({"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"KEY=)" +
          kKey + R"("}]})"),
      item(R"({"type":"custom_tool_call_output","call_id":"c2","output":"KEY=)" + kKey + R"("})"),
      item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" + kKey +
           R"("}]})"),
  };
  // Four items with keepRecent 6: nothing is stale, yet masking still reaches each call and
  // output.
  Settings s = quiet(6);
  s.redactSecrets = true;
  // The call's arguments, the output given as a list and the custom output given as a string. The
  // user's message is no tool traffic and keeps the key.
  EXPECT_EQ(transformResponsesItems(list, s).Redacted, 3);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(json::writeCompact(list[i]).find(kKey), std::string::npos) << i;
  EXPECT_NE(json::writeCompact(list[3]).find(kKey), std::string::npos);
}

// ---- transformBridge: what it forwards ------------------------------------------------------

TEST(TransformBridge, ForwardsWhatItCannotReadByteForByte) {
  struct Case {
    std::string_view kind;
    std::string body;
  };
  const std::string chatBody =
      R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"bash","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":"KEY=)" +
      kKey + R"("}]})";
  // Three groups: bodies that are not a JSON object, lists with elements of unexpected types, and
  // well-formed bodies of another format. The last group carries a key, so reading the wrong
  // member for the given kind would show up as masking.
  const Case cases[] = {
      {kAnthropic, ""},
      {kAnthropic, "not json"},
      {kAnthropic, "[1,2]"},
      {kAnthropic, "null"},
      {kAnthropic, R"({"messages":[]})"},
      {kAnthropic, R"({"messages":"hi"})"},
      {kAnthropic, R"({"messages":{"role":"user"}})"},
      {kAnthropic, R"({"messages":[1,"x",null,[],{"role":5,"content":7}]})"},
      {kAnthropic,
       R"({"messages":[{"role":"user","content":[1,"x",{"type":5},{"type":"tool_result","content":{"text":"x"}}]}]})"},
      {kAnthropic, chatBody},
      {kAnthropic,
       R"({"model":"m","input":[{"type":"function_call_output","call_id":"c","output":"KEY=)" +
           kKey + R"("}]})"},
      {kResponses, R"({"model":"m","input":"a text prompt"})"},
      {kResponses,
       R"({"input":[1,null,"x",{"type":7},{"type":"function_call_output","output":{"text":"y"}}]})"},
      {kResponses,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"KEY=)" +
           kKey + R"("}]}]})"},
      {"other",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"KEY=)" +
           kKey + R"("}]}]})"},
  };
  // The counter is shared by the whole process, so it is compared with its value before the loop
  // and not with zero.
  const int64_t saved0 = counters().saved_est_tokens.load();
  for (const Case& c : cases) {
    std::string body = c.body;
    EXPECT_EQ(transformBridge("POST", "/v1/x", c.kind, body, Settings{}), 0) << c.body;
    EXPECT_EQ(body, c.body);
  }
  EXPECT_EQ(counters().saved_est_tokens.load(), saved0);
}

TEST(TransformBridge, KeepRecentPlusOneChangesOnlyByMasking) {
  // The space after "m", is deliberate: parsing the body and writing it compactly would lose it,
  // and the comparison of bytes would fail.
  const std::string clean =
      R"({"model":"m", "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"x","signature":"s"},{"type":"text","text":"a"}]}]})";
  std::string body = clean;
  Settings s;
  // Two messages are keepRecent + 1. The thinking block stays although the setting for it is on by
  // default.
  s.keepRecent = 1;
  EXPECT_EQ(transformBridge("POST", "/v1/messages", kAnthropic, body, s), 0);
  EXPECT_EQ(body, clean);
}

TEST(TransformBridge, LogLine) {
  tStats t{.Deduped = 1, .Purged = 2, .Pruned = 3, .Reasoning = 4, .Filtered = 5, .Redacted = 6};
  EXPECT_EQ(bridgeLogLine("POST", "/v1/messages", "anthropic", 900, 300, t),
            "POST /v1/messages (anthropic) est 900->300 (-600) dedup=1 err=2 prune=3 cot=4 zaft=5 "
            "redact=6");
  // A body that grew from 10 to 12 is logged with a saving of 0, not a negative one.
  EXPECT_EQ(bridgeLogLine("POST", "/r", "responses", 10, 12, {}),
            "POST /r (responses) est 10->12 (-0) dedup=0 err=0 prune=0 cot=0 zaft=0 redact=0");
}

// ---- captured-shape sessions ------------------------------------------------------------------

class BridgeSession : public TempDirTest {
 protected:
  static std::string session(const char* name) {
    return readFile(fs::path(KEVO_TESTDATA) / "bridge" / name);
  }
  // Small limits, so that outputs of ordinary length in the recorded sessions already count as
  // oversized.
  static Settings tight() {
    Settings s;  // masking, digests, reasoning and archive on
    s.keepRecent = 2;
    s.maxToolChars = 1000;
    s.headTail = 200;
    return s;
  }
};

// Every call id has exactly one answer and every answer one call.
void expectPaired(const std::vector<std::string>& calls, const std::vector<std::string>& results) {
  // Multisets ignore order but keep repeats, so an id that was called once and answered twice does
  // not pass.
  EXPECT_EQ(std::multiset<std::string>(calls.begin(), calls.end()),
            std::multiset<std::string>(results.begin(), results.end()));
}

TEST_F(BridgeSession, Anthropic) {
  const std::string in = session("anthropic_session.json");
  // The original is kept, because transformBridge() overwrites the body it is given.
  std::string body = in;
  const int64_t saved = transformBridge("POST", "/v1/messages", kAnthropic, body, tight());
  EXPECT_GT(saved, 0);
  EXPECT_LT(body.size(), in.size());
  const Value root = parse(body);
  const Array& msgs = root.find("messages")->arr();
  // Rules cut inside messages and do not drop any, so the indexes used below mean the same message
  // in both bodies.
  ASSERT_EQ(msgs.size(), parse(in).find("messages")->arr().size());
  EXPECT_EQ(body.find(kKey), std::string::npos);
  EXPECT_EQ(body.find("Q7abc9XyZ2"), std::string::npos) << "the key printed by env is masked";
  EXPECT_EQ(body.find("hunter2pass"), std::string::npos);

  std::vector<std::string> uses, results;
  size_t thinkingBlocks = 0;
  for (const Value& m : msgs)
    for (const Value& b : m.find("content")->arr()) {
      const std::string_view type = b.find("type")->str();
      if (type == "tool_use") uses.push_back(b.find("id")->str());
      if (type == "tool_result") results.push_back(b.find("tool_use_id")->str());
      if (type == "thinking" || type == "redacted_thinking") ++thinkingBlocks;
    }
  // A call without its result, or a result without its call, would make the request invalid for
  // the provider.
  expectPaired(uses, results);
  // Stale turns lose their thinking; the last assistant turn keeps its own.
  EXPECT_EQ(thinkingBlocks, 1u);
  EXPECT_EQ(
      msgs[12].find("content")->arr()[0].find("signature")->str(),
      parse(in).find("messages")->arr()[12].find("content")->arr()[0].find("signature")->str());
  // The first read is a duplicate of the re-read; the failed make is digested (so not
  // cut as errored) and then still too long.
  EXPECT_EQ(textOf(*msgs[4].find("content")->arr()[0].find("content")), kDuplicateMarker);
  EXPECT_TRUE(textOf(*msgs[6].find("content")->arr()[0].find("content"))
                  .starts_with("[KEVO: tool output pruned, was "));
  // The image of the user turn and the one inside the re-read result stay.
  EXPECT_EQ(msgs[9].find("content")->arr()[1].find("type")->str(), "image");
  // The re-read result is still one block; the two elements are inside its content, a text and the
  // image.
  EXPECT_EQ(msgs[11].find("content")->arr().size(), 1u);
  const Array& reread = *&msgs[11].find("content")->arr()[0].find("content")->arr();
  ASSERT_EQ(reread.size(), 2u);
  EXPECT_EQ(reread[1].find("type")->str(), "image");
  // The errored original is in the archive.
  const auto entries = store::listArchiveAt(store::ArchivePath(), 100);
  EXPECT_FALSE(entries.empty());
}

TEST_F(BridgeSession, Responses) {
  const std::string in = session("responses_session.json");
  std::string body = in;
  const int64_t saved = transformBridge("POST", "/v1/responses", kResponses, body, tight());
  EXPECT_GT(saved, 0);
  const Value root = parse(body);
  // Members outside "input" have to be there in the forwarded body too, here those that ask for
  // encrypted reasoning without storage.
  EXPECT_EQ(root.find("store")->asBool(), false);
  EXPECT_EQ(json::writeCompact(*root.find("include")), R"(["reasoning.encrypted_content"])");
  const Array& items = root.find("input")->arr();
  ASSERT_EQ(items.size(), parse(in).find("input")->arr().size());
  EXPECT_EQ(body.find("Q7abc9XyZ2"), std::string::npos);
  std::vector<std::string> calls, outputs;
  for (const Value& it : items) {
    // Items may come without a type; these count as "" and fall through the checks below.
    const std::string type(it.find("type") ? it.find("type")->strOr() : "");
    // The suffix covers function_call and custom_tool_call alike, and does not match their
    // outputs, which end in "call_output".
    if (type.ends_with("call")) calls.push_back(it.find("call_id")->str());
    if (type.ends_with("call_output")) outputs.push_back(it.find("call_id")->str());
    if (type == "reasoning") {
      EXPECT_TRUE(it.find("encrypted_content")) << "encrypted reasoning is replayed as sent";
      ASSERT_TRUE(it.find("summary")) << "a reasoning item always has a summary";
    }
  }
  expectPaired(calls, outputs);
  // A stale reasoning item: its summary is emptied, not removed, and its content is gone.
  EXPECT_EQ(json::writeCompact(*items[2].find("summary")), "[]");
  EXPECT_FALSE(items[2].find("content"));
  // The last reasoning item is recent and keeps its summary.
  EXPECT_NE(json::writeCompact(*items[16].find("summary")), "[]");
  // The first test run failed and the later identical call passed: the failures are
  // a fact of their own, cut as errored (and archived), not replaced as a duplicate.
  EXPECT_TRUE(items[4].find("output")->str().ends_with(kErroredMarker));
}

// ---- batches while the prompt cache is warm, and the older part of a long run -------

Value item(std::string type, Object members) {
  // An overload of item() that builds from members, so long outputs need no escaping inside a JSON
  // literal.
  members.emplace_back("type", Value(std::move(type)));
  return Value(std::move(members));
}
Value fnCall(const std::string& id, const std::string& args) {
  return item("function_call",
              {{"call_id", Value(id)}, {"name", Value("read")}, {"arguments", Value(args)}});
}
Value fnOutput(const std::string& id, std::string out) {
  return item("function_call_output", {{"call_id", Value(id)}, {"output", Value(std::move(out))}});
}
Value userItem() {
  return item("message", {{"role", Value("user")}, {"content", Value("task")}});
}
// rfind() with position 0 can match only at the start, so a marker quoted further inside an output
// does not count.
bool cut(const Value& v) {
  return v.strOr().rfind("[KEVO: tool output pruned", 0) == 0;
}

TEST(BridgeRunKeep, ResponsesPrunesTheOlderRunAndKeepsCallsWithOutputs) {
  // The only user item comes first, so all later items are one current run, which the usual
  // staleness rule leaves alone.
  Array items{userItem()};
  for (int r = 0; r < 12; ++r) {
    const std::string id = fmt::format("c{}", r);
    // Rounds 0 to 7 fill the indexes 1 to 16. This round puts the calls at 17 and 18 and their
    // outputs at 19 and 20, and three ordinary rounds follow.
    if (r == 8) {  // two parallel calls, then their outputs
      items.push_back(fnCall("p1", "{\"a\":1}"));
      items.push_back(fnCall("p2", "{\"a\":2}"));
      items.push_back(fnOutput("p1", std::string(4000, 'p')));
      items.push_back(fnOutput("p2", std::string(4000, 'q')));
      continue;
    }
    items.push_back(fnCall(id, fmt::format(R"({{"r":{}}})", r)));
    items.push_back(fnOutput(id, std::string(4000, 'x')));
  }
  Settings s = quiet(2);
  s.maxToolChars = 1000;
  // Zero turns the limit on the run off, whatever its length.
  s.pruneRunKeepTokens = 0;
  Array plain = items;
  EXPECT_EQ(transformResponsesItems(plain, s).Pruned, 0);  // the whole run stays

  // The newest 3,100 tokens reach into p2's output: the cut moves back to p1's call,
  // so both parallel outputs stay and everything before them is cut.
  s.pruneRunKeepTokens = 3100;
  Array pruned = items;
  // The eight are the outputs of rounds 0 to 7, the last of them at index 16. Cutting between the
  // parallel outputs would have treated one half of the same step differently from the other.
  EXPECT_EQ(transformResponsesItems(pruned, s).Pruned, 8);
  EXPECT_TRUE(cut(*pruned[16].find("output")));
  EXPECT_EQ(pruned[19].find("output")->str().size(), 4000u);
  EXPECT_EQ(pruned[20].find("output")->str().size(), 4000u);
}

// Each request of a growing Anthropic conversation, with the memory the request
// before left when a governor is given: how often the rewrite of turns already sent
// changed (each change costs the provider's cached prefix), and how many cuts the
// governor made.
struct Rewrites {
  // Counts requests, not messages: a request in which several earlier turns changed adds one.
  int changes = 0;
  int cuts = 0;
};

Rewrites anthropicRewrites(const Settings& s, const CutGovernor& governor = {}) {
  // Holds the conversation uncut, as a client would send it again each time. The transform works
  // on the copy req, and sent keeps the result of the round before.
  Array convo{turn("user", {text("task")})};
  std::vector<Value> sent;
  Rewrites out;
  ForwardMemory memory;
  for (int r = 0; r < 30; ++r) {
    const std::string id = fmt::format("t{}", r);
    // The input differs in each round, so no result is ever a duplicate and only the size rule has
    // work to do.
    convo.push_back(turn("assistant", {toolUse(id, "read", fmt::format(R"({{"n":{}}})", r))}));
    convo.push_back(turn("user", {toolResult(id, Value(std::string(5000, 'a' + r % 26)))}));
    Array req = convo;
    Remembered m{.previous = &memory, .governor = governor};
    // An empty governor converts to false and passes no memory, which gives the behaviour of
    // requests handled one by one.
    transformAnthropicMessages(req, s, governor ? &m : nullptr);
    // memory is replaced only after the transform, since m.previous points at it during the call.
    if (governor) memory = std::move(m.next);
    bool changed = false;
    // The request grows by two turns a round and none are dropped, so each index of sent exists in
    // req.
    for (size_t j = 0; j < sent.size(); ++j) changed |= !(req[j] == sent[j]);
    out.changes += changed;
    out.cuts += m.cutMade;
    sent.assign(req.begin(), req.end());
  }
  return out;
}

TEST(BridgeGovernor, AnthropicRewritesThePrefixOnlyAtTheGovernorsCuts) {
  Settings s = quiet(2);
  s.maxToolChars = 1000;
  s.headTail = 100;
  // Without a governor another result becomes stale with nearly every request, so nearly every one
  // of the 30 rewrites turns already sent.
  EXPECT_GE(anthropicRewrites(s).changes, 25);
  // Cuts of about four results' worth.
  const Rewrites governed =
      anthropicRewrites(s, [](const CutEstimate& e) { return e.removed >= 4000; });
  // As many changes as cuts: between two cuts the remembered decisions reproduce the earlier turns
  // exactly.
  EXPECT_EQ(governed.changes, governed.cuts);
  // Thirty results at about four to a cut make roughly seven cuts; the range leaves room for the
  // newest results and for rounding.
  EXPECT_GE(governed.cuts, 5);
  EXPECT_LE(governed.cuts, 8);
}

}  // namespace
}  // namespace kevo::transform
