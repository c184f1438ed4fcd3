/*
 * Exercises the steps that shape a chat request in place before it is sent on, each switched on by
 * its own setting. Most tests start from settings with the default steps turned off, enable one,
 * and compare the compact JSON of the shaped body with the expected text. Since the parsed form
 * writes its members sorted, expected bodies list keys alphabetically whatever order the input
 * had. The last test turns several steps on together and feeds them bodies of the wrong types.
 */
#include "kevoproxy/transform/shape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace kevo::transform {
namespace {

using json::Value;

Value parse(std::string_view s) {
  std::optional<Value> v = json::parse(s);
  EXPECT_TRUE(v) << s;
  // A failed parse is recorded but does not stop the test, so the caller still needs some value to
  // work on.
  return v ? std::move(*v) : Value();
}

// Only the step under test is on.
Settings none() {
  Settings s;
  s.slimTools = false;
  s.slimDescriptions = false;
  s.promptCacheKey = false;
  return s;
}

struct Case {
  const char* name;
  std::string body;
  std::string want;  // compact; empty = unchanged
};

// An empty want demands two things: the body is written out exactly as before, and shapeRequest
// returns false. The earlier text has to be taken first because shaping modifies the body itself.
void runCases(const std::vector<Case>& cases, const Settings& s) {
  for (const Case& c : cases) {
    Value body = parse(c.body);
    const std::string before = json::writeCompact(body);
    const bool changed = shapeRequest(body, s);
    const std::string want = c.want.empty() ? before : c.want;
    EXPECT_EQ(json::writeCompact(body), want) << c.name;
    EXPECT_EQ(changed, !c.want.empty()) << c.name;
  }
}

// A tool call and its result, the end of a turn in which the agent resumes after a tool. It has no
// leading comma and leaves the messages array open, so users supply both the comma and the closing
// bracket.
const std::string kResumeTail =
    R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"x"})";

TEST(Shape, Terse) {
  Settings s = none();
  s.terse = true;
  const std::string directive =
      json::quoteString("You are a coding agent." + std::string(kTerseDirective));
  // Only a system message whose content is plain text gains the directive. The second body shows
  // that finding the phrase in the text is enough to count as present, which keeps a repeated pass
  // from appending it again.
  runCases(
      {
          {"system text gains the directive",
           R"({"messages":[{"role":"system","content":"You are a coding agent."}]})",
           R"({"messages":[{"content":)" + directive + R"(,"role":"system"}]})"},
          {"already there", R"({"messages":[{"role":"system","content":"x Reply tersely: yes"}]})",
           ""},
          {"first message from the user", R"({"messages":[{"role":"user","content":"hi"}]})", ""},
          {"system content as a list",
           R"({"messages":[{"role":"system","content":[{"type":"text","text":"x"}]}]})", ""},
      },
      s);
}

TEST(Shape, EffortOnToolResumeTurns) {
  Settings s = none();
  s.effortRouting = true;
  // With 6, the last 7 messages are searched for a tool result. The final case has 8 messages with
  // the result at the front, so it falls just outside that window and the effort stays unset.
  s.keepRecent = 6;
  const std::string resume = R"({"messages":[{"role":"user","content":"go"},)" + kResumeTail;
  runCases(
      {
          {"absent becomes low", resume + "]}",
           R"({"messages":[{"content":"go","role":"user"},{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c"}]},{"content":"x","role":"tool","tool_call_id":"c"}],"reasoning_effort":"low"})"},
          {"client value kept", resume + R"(],"reasoning_effort":"high"})", ""},
          {"empty text becomes low", resume + R"(],"reasoning_effort":""})",
           R"({"messages":[{"content":"go","role":"user"},{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c"}]},{"content":"x","role":"tool","tool_call_id":"c"}],"reasoning_effort":"low"})"},
          {"no tool result in the last keepRecent+1",
           R"({"messages":[{"role":"tool","content":"x"},{"role":"user","content":"1"},{"role":"user","content":"2"},{"role":"user","content":"3"},{"role":"user","content":"4"},{"role":"user","content":"5"},{"role":"user","content":"6"},{"role":"user","content":"7"}]})",
           ""},
      },
      s);
}

TEST(Shape, OutputCap) {
  Settings s = none();
  s.maxOutputTokens = 4096;
  const std::string msgs = R"("messages":[{"role":"user","content":"go"},)" + kResumeTail + "]";
  // Any extra member must bring its own trailing comma, since the messages follow it directly;
  // members given to the helper for expected text must not.
  auto body = [&](std::string extra) { return "{" + extra + msgs + "}"; };
  auto compact = [&](std::string extra) {
    Value v = parse(body(extra));
    return json::writeCompact(v);
  };
  const std::string noCap = compact("");
  // The compact form with one member added (members are sorted).
  auto with = [&](std::string member) {
    Value v = parse(body(""));
    Value m = parse("{" + member + "}");
    for (auto& [k, val] : m.obj()) v.set(k, val);
    return json::writeCompact(v);
  };
  // The cap fills in a missing or null limit and keeps a smaller one. When max_completion_tokens
  // is present, even as null, the cap goes into that member and max_tokens is not added beside it.
  runCases(
      {
          {"absent", body(""), with(R"("max_tokens":4096)")},
          {"null", body(R"("max_tokens":null,)"), with(R"("max_tokens":4096)")},
          {"client value kept", body(R"("max_tokens":800,)"), ""},
          {"newer member above the cap is capped", body(R"("max_completion_tokens":9000,)"),
           with(R"("max_completion_tokens":4096)")},
          {"newer member below the cap stays", body(R"("max_completion_tokens":100,)"), ""},
          {"newer member null", body(R"("max_completion_tokens":null,)"),
           with(R"("max_completion_tokens":4096)")},
      },
      s);
  (void)noCap;
}

TEST(Shape, PromptCacheKeyOnlyWhenMissing) {
  Settings s = none();
  s.promptCacheKey = true;
  Value body = parse(R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_TRUE(shapeRequest(body, s));
  EXPECT_EQ(body.find("prompt_cache_key")->str().size(), 12u);
  // The second pass runs on the same body, which now holds a key, so it must report no change.
  EXPECT_FALSE(shapeRequest(body, s));
}

TEST(Shape, SlimToolSchemas) {
  Settings s = none();
  s.slimTools = true;
  // Unknown members are dropped inside the function but kept on the tool around it, as x-top
  // shows. In a schema, title goes when it is an annotation ("Args") but stays when it names a
  // property, and that property still loses its default. The title within anyOf survives because
  // lists are not walked.
  runCases(
      {
          {"extra function member and schema noise",
           R"({"tools":[{"type":"function","x-top":1,"function":{"name":"f","description":"d","strict":true,"x-meta":1,"parameters":{"type":"object","title":"Args","properties":{"title":{"type":"string","default":"x"}}}}}]})",
           R"({"tools":[{"function":{"description":"d","name":"f","parameters":{"properties":{"title":{"type":"string"}},"type":"object"},"strict":true},"type":"function","x-top":1}]})"},
          {"lists are not entered, object items are",
           R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"anyOf":[{"title":"t"}],"items":{"example":1,"type":"string"},"$schema":"s"}}}]})",
           R"({"tools":[{"function":{"name":"f","parameters":{"anyOf":[{"title":"t"}],"items":{"type":"string"}}},"type":"function"}]})"},
          {"other tool shapes untouched",
           R"({"tools":[{"type":"custom","function":{"title":"x"}},{"type":"function","function":"f"},7]})",
           ""},
      },
      s);
}

TEST(Shape, ShrinkDesc) {
  const std::string longTail(300, 'x');
  struct DCase {
    const char* name;
    std::string in, want;
  };
  const std::string at241(241, 'a');
  // Short text is returned whole, even with several sentences. Longer text is cut to its first
  // sentence, or to 240 bytes plus an ellipsis if that sentence ends too early or too late. In
  // "Run tests. Then x." the first period is at index 9, and the search does not move on to the
  // one at 17. A two-byte character starting at byte 239 would be split by the cut, so 239 bytes
  // remain.
  const std::vector<DCase> cases = {
      {"short kept", "Reads a file. Returns text.", "Reads a file. Returns text."},
      {"241 bytes without a sentence end", at241, std::string(240, 'a') + " \u2026"},
      {"code fence kept whole", "```" + longTail, "```" + longTail},
      {"abbreviation passed over", "Search files, e.g. by name. Returns paths. " + longTail,
       "Search files, e.g. by name."},
      {"first period within 15 bytes", "Run tests. Then x. " + longTail,
       ("Run tests. Then x. " + longTail).substr(0, 240) + " \u2026"},
      {"character at the cut dropped", std::string(239, 'a') + "\u00e9" + longTail,
       std::string(239, 'a') + " \u2026"},
      {"sentence ending past 240", std::string(250, 'a') + ". tail" + longTail,
       std::string(240, 'a') + " \u2026"},
  };
  for (const DCase& c : cases) EXPECT_EQ(shrinkDesc(c.in), c.want) << c.name;
  // The second argument is the index of a period. Index 8 ends "E.g.", matched despite the capital
  // and the parenthesis, so the next period, at 15, is returned; after "etc." there is none, hence
  // -1.
  EXPECT_EQ(skipAbbrev("see (E.g. this). Next", 8), 15);
  EXPECT_EQ(skipAbbrev("a etc. b", 5), -1);
}

TEST(Shape, DescriptionsOfWriteToolsKept) {
  Settings s = none();
  s.slimDescriptions = true;
  const std::string d = json::quoteString(std::string(300, 'd'));
  Value body =
      parse(R"({"tools":[{"type":"function","function":{"name":"edit","description":)" + d +
            R"(}},{"type":"function","function":{"name":"Edit","description":)" + d + "}}]}");
  // The name match is case-sensitive: "edit" keeps its 300 bytes while "Edit" is shortened to 240
  // plus a space and the three-byte ellipsis.
  EXPECT_TRUE(shapeRequest(body, s));
  const auto& tools = body.find("tools")->arr();
  EXPECT_EQ(tools[0].find("function")->find("description")->str().size(), 300u);
  EXPECT_EQ(tools[1].find("function")->find("description")->str().size(), 240u + 4);
}

std::string toolList(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i)
    out += std::string(i > 1 ? "," : "") + R"({"type":"function","function":{"name":"t)" +
           std::to_string(i) + R"("}})";
  return out + "]";
}
std::string names(const Value& body) {
  std::string out;
  for (const Value& t : body.find("tools")->arr())
    out += t.find("function")->find("name")->str() + " ";
  return out;
}

TEST(Shape, ToolFilter) {
  Settings s = none();
  s.toolFilter = true;
  // Uses are found in three places: t10 under function, t12 directly on the call and t11 in a
  // content block. The call to t9 sits in a user message and does not count, so t9 is dropped
  // unless tool_choice forces it. The first eight tools stay whether used or not.
  const std::string used =
      R"("messages":[{"role":"assistant","tool_calls":[{"function":{"name":"t10"}},{"name":"t12"}]},{"role":"assistant","content":[{"type":"text"},{"name":"t11"}]},{"role":"user","tool_calls":[{"function":{"name":"t9"}}]}])";
  struct FCase {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<FCase> cases = {
      {"unused later tools dropped", "{" + used + R"(,"tools":)" + toolList(12) + "}",
       "t1 t2 t3 t4 t5 t6 t7 t8 t10 t11 t12 "},
      {"eight tools never filtered", R"({"messages":[],"tools":)" + toolList(8) + "}",
       "t1 t2 t3 t4 t5 t6 t7 t8 "},
      {"forced tool kept (chat form)",
       "{" + used + R"(,"tool_choice":{"type":"function","function":{"name":"t9"}},"tools":)" +
           toolList(12) + "}",
       "t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 "},
      {"forced tool kept (flat form)",
       "{" + used + R"(,"tool_choice":{"type":"function","name":"t9"},"tools":)" + toolList(12) +
           "}",
       "t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 "},
  };
  for (const FCase& c : cases) {
    Value body = parse(c.body);
    shapeRequest(body, s);
    EXPECT_EQ(names(body), c.want) << c.name;
  }
}

TEST(Shape, MalformedBodiesAreLeftAlone) {
  Settings s;  // everything on
  s.terse = s.effortRouting = s.toolFilter = true;
  s.maxOutputTokens = 100;
  // This step adds a member when it is missing, so leaving it on could change these bodies for a
  // reason unrelated to their shape.
  s.promptCacheKey = false;
  for (const char* in : {R"({"messages":7,"tools":"x"})",
                         R"({"messages":[1,null,"x"],"tools":[1,[],{"type":"function"}]})",
                         R"({"tools":{"a":1},"tool_choice":"auto"})", "[1,2]", "null"}) {
    Value body = parse(in);
    const std::string before = json::writeCompact(body);
    EXPECT_FALSE(shapeRequest(body, s)) << in;
    EXPECT_EQ(json::writeCompact(body), before);
  }
}

}  // namespace
}  // namespace kevo::transform
