#pragma once
// Parsing bytes into the JSON tree.

#include <cstddef>
#include <optional>
#include <string_view>

#include "kevoproxy/json/value.h"

namespace kevo::json {

// Parses `text`, which must hold one JSON value and nothing else but blanks.
// Invalid UTF-8 inside strings and unpaired surrogate escapes become U+FFFD; the
// last of duplicate keys wins; number literals are kept exactly. Returns none for
// anything that is not JSON (truncated, malformed, data after the value, too deeply
// nested). Never throws.
std::optional<Value> parse(std::string_view text);

// As parse, for the first JSON value of `text` only: what follows it (a tool's
// notice after its JSON output) is ignored. Not for request bodies, which are
// JSON whole or not at all.
std::optional<Value> parseFirst(std::string_view text);

// Containers nested deeper than this are rejected (parse returns none).
inline constexpr int kMaxDepth = 1000;
// Readable bytes parsePadded needs after the end of its text (simdjson's padding).
inline constexpr size_t kParsePadding = 64;
// As parse, for a text followed by at least kParsePadding readable bytes (a body read
// into a buffer with spare capacity), which then is never copied.
std::optional<Value> parsePadded(std::string_view text);

}  // namespace kevo::json
