/*
 * Checks whether a request body may be rewritten, which is settled by comparing an estimate that
 * grows with the number of JSON strings against a limit that grows with bytes. Two generators
 * build bodies of about the same size but very different string density, and the tests compare the
 * verdict, the string count and the figures behind them.
 */
#include "kevoproxy/transform/rewrite_budget.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kevo::transform {
namespace {

constexpr size_t kMB = size_t{1} << 20;

std::string conversation(size_t bytes, const std::function<std::string(size_t)>& turn) {
  std::string b =
      R"({"model":"m","messages":[{"role":"system","content":"You are a coding agent."})";
  // The size is tested before each turn, so the body passes the target by at most one turn and the
  // closing brackets. A 10 MB body therefore still prints as 10 MB after the shift by 20.
  for (size_t i = 0; b.size() < bytes; ++i) {
    b += ',';
    b += turn(i);
  }
  return b + "]}";
}

// An agent's session: tool calls, each answered by 50 KB of output whose escaped
// quotes are text, not strings.
std::string textHeavy(size_t bytes) {
  std::string out;
  while (out.size() < 50000) out += R"(src/a.c:12: warning: unused \"x\", see \"y\"\n)";
  return conversation(bytes, [&](size_t i) {
    return fmt::format(
        R"({{"role":"assistant","content":"","tool_calls":[{{"id":"c{0}","type":"function","function":{{"name":"bash","arguments":"{{\"command\":\"make\"}}"}}}}]}},{{"role":"tool","tool_call_id":"c{0}","content":"{1}"}})",
        i, out);
  });
}

std::string tinyMessages(size_t bytes) {
  return conversation(bytes, [](size_t i) {
    return fmt::format(R"({{"role":"{}","content":"step {} done"}})", i % 2 ? "assistant" : "user",
                       i);
  });
}

TEST(RewriteBudget, DecidesByHowDenseTheBodyIs) {
  struct Case {
    const char* name;
    std::string body;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"text-heavy, 10 MB", textHeavy(10 * kMB), true},
      {"tiny messages, 10 MB", tinyMessages(10 * kMB), false},
      {"tiny messages, below the floor", tinyMessages(kBudgetFloor - 64 * 1024), true},
      {"not JSON at all, 10 MB", std::string(10 * kMB, '"'), false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> why = overRewriteBudget(c.body);
    // No value means the rewrite may go ahead; a value is the reason for skipping it.
    EXPECT_EQ(!why, c.rewritten) << c.name << ": " << why.value_or("");
    if (why) {  // the log line gives the size
      EXPECT_NE(why->find(fmt::format("{} MB", c.body.size() >> 20)), std::string::npos) << *why;
    }
  }
}

TEST(RewriteBudget, CountsStringsNotEscapedQuotes) {
  struct Case {
    std::string_view body;
    size_t strings;
  };
  // Keys count as well as values, numbers and null do not: a, x and b make 3 in the first body.
  // The four escaped quotes in the second add nothing to its one key and one value.
  const Case cases[] = {
      {R"({"a":"x","b":[1,2,null]})", 3},
      {R"({"text":"say \"hi\" and \"bye\""})", 2},
      {R"("\\")", 0},  // a quote after an escaped backslash is missed: one of two
      {R"([])", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteBudget(c.body).strings, c.strings) << c.body;
}

TEST(RewriteBudget, EstimateGrowsWithStringsAndLimitWithBytes) {
  const RewriteBudget text = rewriteBudget(textHeavy(10 * kMB));
  const RewriteBudget tiny = rewriteBudget(tinyMessages(10 * kMB));
  EXPECT_LT(text.estimate, text.limit);
  EXPECT_GT(tiny.estimate, tiny.limit);
  // For 10 MB this is about 25 MB plus the fixed 64 MB.
  EXPECT_EQ(tiny.limit, tiny.body * 5 / 2 + (size_t{64} << 20));
}

}  // namespace
}  // namespace kevo::transform
