/*
 * Checks how a list of chat messages is trimmed to a token budget derived from a context window.
 * Messages are padded to a known estimate, the trim edits the list in place, and the surviving
 * roles are read back as a string of letters to compare with the expected one. The cases weigh the
 * budget against the rules that limit the trim: system messages stay, a number of recent messages
 * stays, and tool calls go only together with their results.
 */
#include "kevoproxy/transform/context_limit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevoproxy/json/write.h"

namespace kevo::transform {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A message of a role whose lone estimate is exactly `tokens`.
Value sized(std::string role, int64_t tokens, Object extra = {}) {
  Object o{{"role", Value(role)}, {"content", Value("")}};
  for (auto& m : extra) o.push_back(std::move(m));
  Value m(std::move(o));
  const size_t base = json::compactSize(m) + 2;  // the lone list's brackets
  // Four bytes of compact JSON count as one token, so 400 tokens ask for 1600 bytes, brackets
  // included.
  const size_t want = static_cast<size_t>(tokens) * 4;
  // An 'x' needs no escaping, so each one adds exactly one byte. If the other members already
  // exceed the wanted size, content stays empty and the estimate comes out above `tokens`; keep
  // `tokens` large enough for the extra members.
  if (want > base) *m.find("content") = Value(std::string(want - base, 'x'));
  return m;
}

// One letter per message: s system, u user, a assistant, t tool.
Array convo(const std::string& roles, int64_t tokens) {
  Array list;
  for (char r : roles) {
    // Any letter other than s, u and a gives a tool message.
    const char* role = r == 's' ? "system" : r == 'u' ? "user" : r == 'a' ? "assistant" : "tool";
    list.push_back(sized(role, tokens));
  }
  return list;
}

// The reverse of convo: the first letter of each role, so every message needs a non-empty string
// role.
std::string roles(const Array& list) {
  std::string out;
  for (const Value& m : list) out += m.find("role")->str()[0];
  return out;
}

Settings window(int64_t w, int64_t keepRecent) {
  Settings s;
  s.contextWindow = w;
  s.keepRecent = keepRecent;
  return s;
}

TEST(ContextLimit, Budget) {
  // Up to 8192 the budget is a third of the window, rounded down (8192 / 3 = 2730); the larger
  // windows here get a bigger share, such as half of 16384.
  const std::pair<int64_t, int64_t> cases[] = {{1000, 333},   {4000, 1333},   {8192, 2730},
                                               {16384, 8192}, {32768, 19114}, {131072, 84650}};
  for (auto [w, budget] : cases) EXPECT_EQ(contextBudget(w), budget) << w;
}

TEST(ContextLimit, DropsOldestTurns) {
  struct Case {
    const char* name;
    Array list;
    int64_t window, keepRecent;
    std::string want;
    int64_t dropped;
  };
  // 3500 tokens in all against a budget of 2730 for the window of 8192: dropping the user message
  // of 800 leaves 2700, which fits, so the trim ends after one message.
  Array fiveSizes = {sized("system", 900), sized("user", 800), sized("assistant", 700),
                     sized("tool", 600), sized("user", 500)};
  const std::vector<Case> cases = {
      {"off", convo("suauauau", 5000), 0, 1, "suauauau", 0},
      {"first user turn dropped", fiveSizes, 8192, 1, "satu", 1},
      {"keepRecent 2 the same", fiveSizes, 8192, 2, "satu", 1},
      {"keepRecent 3: too few messages after the system one", fiveSizes, 8192, 3, "suatu", 0},
      {"assistant goes with all its results", convo("saatttuau", 400), 4000, 2, "suau", 5},
      {"only user message first: nothing dropped", convo("suatatatat", 400), 4000, 2, "suatatatat",
       0},
      {"two leading systems kept", convo("ssuauau", 600), 4000, 1, "ssau", 3},
      {"a system in the middle is kept", convo("suasuau", 600), 4000, 1, "ssau", 3},
  };
  for (const Case& c : cases) {
    // The trim changes its argument, and the cases are const, so each run works on a copy.
    Array list = c.list;
    EXPECT_EQ(enforceContextLimit(list, window(c.window, c.keepRecent)), c.dropped) << c.name;
    EXPECT_EQ(roles(list), c.want) << c.name;
  }
}

TEST(ContextLimit, WithoutUserMessages) {
  // 20 alternating assistant and tool messages of 200 tokens, budget 1333, keepRecent 6:
  // seven pairs go and the loop stops over the budget.
  std::string r = "s";
  for (int i = 0; i < 10; ++i) r += "at";
  Array list = convo(r, 200);
  EXPECT_EQ(enforceContextLimit(list, window(4000, 6)), 14);
  // The seven messages left come to about 1400 tokens, still over 1333: keepRecent wins over the
  // budget.
  EXPECT_EQ(roles(list), "satatat");
}

// An assistant message with one call per id. The calls count towards `tokens`, since sized pads
// only what they leave.
Value callMsg(std::vector<std::string> ids, int64_t tokens) {
  Array calls;
  for (auto& id : ids)
    calls.push_back(Value(
        Object{{"id", Value(id)},
               {"function", Value(Object{{"name", Value("ls")}, {"arguments", Value("{}")}})}}));
  return sized("assistant", tokens, {{"tool_calls", Value(std::move(calls))}});
}
Value result(std::string id, int64_t tokens) {
  return sized("tool", tokens, {{"tool_call_id", Value(id)}});
}

TEST(ContextLimit, NeverSeparatesCallsFromResults) {
  struct Case {
    const char* name;
    Array list;
    std::string want;
  };
  // In the first case 2000 tokens face a budget of 666; the call and its three results go as one
  // unit of 1600 and leave 400. In the second, dropping the user message still leaves 1300, yet
  // the trim stops, because the call's result stands behind a system message.
  const std::vector<Case> cases = {
      {"parallel calls and their results go together",
       {sized("system", 100), callMsg({"a", "b", "c"}, 400), result("a", 400), result("b", 400),
        result("c", 400), sized("user", 100), sized("assistant", 100), sized("user", 100)},
       "suau"},
      {"a result behind a system message stops the trim",
       {sized("system", 100), sized("user", 400), callMsg({"a"}, 400), sized("system", 100),
        result("a", 400), sized("user", 100), sized("assistant", 100), sized("user", 100)},
       "sastuau"},
      {"a result before any call of its id answers nothing and goes like any message",
       {sized("system", 100), result("z", 800), sized("user", 400), callMsg({"z"}, 100),
        sized("user", 100), sized("assistant", 100), sized("user", 100)},
       "sauau"},
      {"ids reused turn after turn pair each call with the results that follow it",
       {sized("system", 100), sized("user", 400), callMsg({"call_0"}, 400), result("call_0", 400),
        callMsg({"call_0"}, 400), result("call_0", 400), sized("user", 100),
        sized("assistant", 100)},
       "sua"},
      {"calls and results without ids pair the same way",
       {sized("system", 100), sized("user", 400), callMsg({""}, 400), result("", 400),
        callMsg({""}, 400), result("", 400), sized("user", 100), sized("assistant", 100)},
       "sua"},
  };
  for (const Case& c : cases) {
    Array list = c.list;
    enforceContextLimit(list, window(2000, 1));  // budget 666
    EXPECT_EQ(roles(list), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kevo::transform
