#pragma once
// Conversation identity for the prompt cache key and history compression.
//
// Agents resend the whole conversation each turn and the proxy keeps no connection
// state, so a conversation is recognised by a hash of its content. Both hashes skip
// the leading system messages; tool messages count only by their "tool_call_id".

#include <cstddef>
#include <string>

#include "kevoproxy/json/value.h"

namespace kevo::transform {

// 12 lower-case hex digits identifying a conversation: hashPrefix of the first two
// messages after the leading system messages (fewer when the list is shorter).
// System prompts, later turns and tool result contents never change it.
std::string fingerprint(const json::Array& messages);

// SHA-256 (64 lower-case hex digits) of messages[S, n), S being the first index below
// n whose message is not a system message. Each message is serialized compactly and
// the serializations are concatenated; a tool message is hashed as
// {"role":"tool","tool_call_id":<id or "">}; a value that is not an object as null.
// n is clamped to the list length.
std::string hashPrefix(const json::Array& messages, size_t n);

}  // namespace kevo::transform
