#pragma once
// Secret masking of tool traffic: the secret-token and secret-assignment patterns.
//
// Both patterns are RE2 (linear time), compiled once and shared read-only; any
// number of threads may mask at once. They are compiled while the program starts,
// so no request pays for it.

#include <cstdint>
#include <string>
#include <string_view>

#include "kevoproxy/json/value.h"

namespace kevo::transform {

// Compiles the patterns now if that has not happened yet (idempotent, thread-safe);
// for benchmarks that time the first call.
void warmRedaction();

// The text with every secret token replaced by "[REDACTED]", then the value of every
// secret assignment (name = value, name: "value", ...) replaced by "[REDACTED]".
std::string redactText(std::string_view text);

// The same masking in place. Returns true when the text changed; a text that holds
// nothing to mask is left untouched without being copied.
bool redactTextInPlace(std::string& text);

// Masks the tool traffic of a chat "messages" list in place: the "arguments" of
// every call of an assistant message, and the "content" of a tool message (a text,
// or the "text" of each object in a content list). User, system and assistant texts
// are never touched; values of other kinds are passed over. Returns the number of
// fields that changed.
int64_t redactSecretsIn(json::Array& messages);
// The same for one message.
int64_t redactChatMessage(json::Value& message);

// The masking done by the two patterns alone, without the literal prefilter that
// redactText uses to skip texts that cannot match. Same result, slower; kept for
// the fuzz target and the benchmarks that prove the prefilter changes nothing.
std::string redactTextUnfiltered(std::string_view text);

}  // namespace kevo::transform
