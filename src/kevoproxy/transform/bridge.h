#pragma once
// The bridge stage: pruning for the two other wire formats, Anthropic messages
// ("messages" turns of content blocks: tool_use, tool_result, thinking) and OpenAI
// Responses ("input" items: function_call, function_call_output, reasoning), by the
// same walk and rules as chat completions (walk.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/transform/conversation.h"
#include "kevoproxy/transform/formats.h"
#include "kevoproxy/transform/walk.h"

namespace kevo::transform {

inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kResponses = "responses";

// The bridge kind of a request: "anthropic" for a POST whose path ends in
// "/messages", "responses" for one ending in "/responses", else none. A query
// string does not count as part of the path.
std::optional<std::string_view> bridgeKind(std::string_view method, std::string_view path);

// The bridge stage: rewrites `body` when the walk of `kind` changed something
// (counters, one log line) and returns the estimated tokens saved (0 when none).
// Anything it cannot read, and any failure, leaves the body's bytes as they came.
// conversation, when given, remembers what the walk forwarded and governs its cuts,
// and lends the entries it received before (entry_reuse.h).
int64_t transformBridge(std::string_view method, std::string_view path, std::string_view kind,
                        std::string& body, const Settings& s, Conversation* conversation = nullptr);
// The same, writing a rewritten body into spare's capacity (cleared first); afterwards
// spare holds the received body, so a caller that keeps buffers loses none of them.
int64_t transformBridge(std::string_view method, std::string_view path, std::string_view kind,
                        std::string& body, std::string& spare, const Settings& s,
                        Conversation* conversation = nullptr);

// The log line of a rewritten bridge request.
std::string bridgeLogLine(std::string_view method, std::string_view path, std::string_view kind,
                          int64_t before, int64_t after, const tStats& t);

}  // namespace kevo::transform
