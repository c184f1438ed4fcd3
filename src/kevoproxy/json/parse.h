#pragma once
// Parsing bytes into the JSON tree.

#include <optional>
#include <string_view>

#include "kevoproxy/json/value.h"

namespace kevo::json {

// Parses the first JSON value of `text`; trailing bytes after it are ignored.
// Invalid UTF-8 inside strings and unpaired surrogate escapes become U+FFFD; the
// last of duplicate keys wins; number literals are kept exactly. Returns none for
// anything that is not JSON (truncated, malformed, too deeply nested). Never throws.
std::optional<Value> parse(std::string_view text);

}  // namespace kevo::json
