#include "kevoproxy/transform/rewrite_budget.h"

#include <cstdint>

#include <fmt/format.h>

namespace kevo::transform {
namespace {

// Calibrated by bench/rewrite_budget_bench.cpp (peak RSS of the chat stage on
// ~100 MB bodies of several shapes; figures in BENCHMARKS.md), rounded up:
// - per body byte: the body, the tree's copy of its string bytes and the output,
//   as large as the body when there is nothing to prune (2.97 measured on long
//   user turns; 2.06 when large tool outputs are pruned);
// - per string: its node (40 or 72 bytes in the parent's vector), a heap block for
//   a long string or an object's members, the parser's index entries for its quote
//   and comma or colon, and the output's share (69 to 127 bytes measured on bodies
//   of short messages, content parts and short tool outputs).
constexpr double kPerByte = 3.0;
constexpr size_t kPerString = 100;
constexpr double kLimitRatio = 2.5;
// Peaks up to this much above 2.5 times the body are allowed: a session of
// middling tool outputs tens of MB long still gets pruned and capped (its tree
// holds a few times its size), while a body of a hundred MB of tiny values,
// which would take many times that, goes on as received.
constexpr size_t kLimitSlack = size_t{64} << 20;

// Unescaped quotes. The inner loop sums 255 bytes into one byte counter, so that
// it vectorizes (about 15 ms for 100 MB). A quote after an escaped backslash
// ("\\"" at a string's end) is missed: rare, and it lowers the count by one.
size_t unescapedQuotes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t total = n > 0 && p[0] == '"' ? 1 : 0;
  size_t i = 1;
  for (; i + 255 <= n; i += 255) {
    uint8_t count = 0;
    for (size_t j = i; j < i + 255; ++j) count += (p[j] == '"') & (p[j - 1] != '\\');
    total += count;
  }
  for (; i < n; ++i) total += (p[i] == '"') & (p[i - 1] != '\\');
  return total;
}

}  // namespace

RewriteBudget rewriteBudget(std::string_view body) {
  RewriteBudget b;
  b.body = body.size();
  b.strings = unescapedQuotes(body) / 2;
  b.estimate = static_cast<size_t>(kPerByte * static_cast<double>(b.body)) + kPerString * b.strings;
  b.limit = static_cast<size_t>(kLimitRatio * static_cast<double>(b.body)) + kLimitSlack;
  return b;
}

std::optional<std::string> overRewriteBudget(std::string_view body) {
  if (body.size() < kBudgetFloor) return std::nullopt;
  const RewriteBudget b = rewriteBudget(body);
  if (b.fits()) return std::nullopt;
  return fmt::format(
      "a body of {} MB with {} strings is too dense to rewrite: about {} MB held at once, above "
      "{} MB (2.5 times the body and 64 MB)",
      b.body >> 20, b.strings, b.estimate >> 20, b.limit >> 20);
}

}  // namespace kevo::transform
