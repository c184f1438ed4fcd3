#pragma once
// Pruning for the two other wire formats: Anthropic messages ("messages" turns of
// content blocks: tool_use, tool_result, thinking) and OpenAI Responses ("input"
// items: function_call, function_call_output, reasoning). The same rules as the
// chat path decide each tool output (pruneOutput); masking covers every turn.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/prune.h"

namespace kevo::transform {

inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kResponses = "responses";

// The bridge kind of a request: "anthropic" for a POST whose path ends in
// "/messages", "responses" for one ending in "/responses", else none. A query
// string does not count as part of the path.
std::optional<std::string_view> bridgeKind(std::string_view method, std::string_view path);

// Lets the call tables be searched with a view, without building a key string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextTable = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// One request's pruning state: the settings it read once, the call tables and the
// tally.
struct pruner {
  int64_t keepRecent = 0;
  int64_t maxToolChars = 0;
  int64_t headTail = 0;
  bool filterToolOutputs = false;
  bool stripReasoning = false;
  bool redact = false;
  bool archive = false;
  TextTable idKey;   // call id -> call key
  TextTable winner;  // call key -> id of its last call
  tStats st;

  // Records a call; a later call with the same key becomes the winner.
  void addCall(std::string id, std::string key);

  // The decision for one stale tool output: the new text, or none when it stays.
  // Archive copies are written here when `archive` is on; the tally is added to st.
  std::optional<std::string> output(std::string_view id, std::string_view text, bool isError);
};

pruner newPruner(const Settings& s);

// The text of a tool result whatever its shape: a text gives itself; a list gives
// its object elements' "text" texts joined without separator; anything else "".
std::string textOf(const json::Value& v);

// Stores `text` as the text of `v`: a non-list becomes the text; in a list the first
// object with a "text" member takes it and later ones with "text" are removed;
// a list without one gets {"type": kind, "text": text} in front.
void withText(json::Value& v, std::string text, std::string_view kind);

// The two walks; both change the list in place and return the tally.
tStats transformAnthropicMessages(json::Array& messages, const Settings& s);
tStats transformResponsesItems(json::Array& items, const Settings& s);

// The bridge stage: rewrites `body` when the walk of `kind` changed something
// (counters, one log line) and returns the estimated tokens saved (0 when none).
// Anything it cannot read, and any failure, leaves the body's bytes as they came.
int64_t transformBridge(std::string_view method, std::string_view path, std::string_view kind,
                        std::string& body, const Settings& s);

// The log line of a rewritten bridge request.
std::string bridgeLogLine(std::string_view method, std::string_view path, std::string_view kind,
                          int64_t before, int64_t after, const tStats& t);

}  // namespace kevo::transform
