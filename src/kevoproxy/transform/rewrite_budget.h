#pragma once
// The memory a rewrite of a request body would hold, estimated before parsing.
// The tree stages hold the body, the parser's index, the tree and the output at
// once. For a body of large strings that is about twice the body; for one of many
// small values (a long conversation of short messages) the nodes, not the bytes,
// decide, and the tree alone is several times the body. Such a body is forwarded
// as received instead.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kevo::transform {

// Bodies below this size are always rewritten, without a look: their peak is
// small in absolute terms, and ordinary requests pay nothing.
inline constexpr size_t kBudgetFloor = size_t{8} << 20;

struct RewriteBudget {
  size_t body = 0;      // bytes received
  size_t strings = 0;   // JSON strings and keys in it (unescaped quotes / 2)
  size_t estimate = 0;  // bytes the rewrite would hold at its peak, the body included
  size_t limit = 0;     // what it may hold: 2.5 times the body and 64 MiB
  bool fits() const { return estimate <= limit; }
};

// The estimate for a body of at least kBudgetFloor bytes, from one pass counting
// its unescaped quotes (each string and key costs the tree and the index far more
// than its bytes; a string's bytes cost about their size).
RewriteBudget rewriteBudget(std::string_view body);

// Why the body should go upstream as received (one log line's worth), or none when
// it may be rewritten. Always none below kBudgetFloor.
std::optional<std::string> overRewriteBudget(std::string_view body);

}  // namespace kevo::transform
