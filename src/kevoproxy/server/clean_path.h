#pragma once
// The clean form of a request path, as the router requires it before any
// handler runs: one leading "/", no doubled slashes, no "." or ".." segments, a
// trailing "/" kept when the path had one.

#include <string>
#include <string_view>

namespace kevo::srv {

std::string cleanPath(std::string_view path);

}  // namespace kevo::srv
