#pragma once
// UTF-8 helpers. All sizes are bytes; cuts drop broken multi-byte sequences at their edges.

#include <cstddef>
#include <string>
#include <string_view>

namespace kevo::utf8 {

bool valid(std::string_view s);
// Copy with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);
// The first at most n bytes, without a broken sequence at the cut end.
std::string_view head(std::string_view s, size_t n);
// The last at most n bytes, without a broken sequence at the cut start.
std::string_view tail(std::string_view s, size_t n);

}  // namespace kevo::utf8
