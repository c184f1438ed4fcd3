#pragma once
// What differs between the three wire formats of a conversation (chat completions,
// Anthropic messages, OpenAI Responses), as a small description that the one history
// walk (walk.h) reads: which member holds the history, what a user turn is, where
// calls and tool outputs are and how they pair, where a group starts, how an
// output's text is read and written, and what reasoning looks like.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kevoproxy/json/value.h"

namespace kevo::transform {

// A call key seen through views into the tree: the tool name and the arguments as
// the format keys them (the key's bytes are name, one NUL, arguments). Two keys are
// equal byte for byte exactly when both parts are, whatever NULs a name holds (a
// name with a NUL is re-split at its first NUL over an owned copy).
struct KeyRef {
  std::string_view head;
  std::string_view rest;
  bool operator==(const KeyRef&) const = default;
  std::string joined() const;
};

struct KeyRefHash {
  size_t operator()(const KeyRef& k) const;
};

// The calls of a history up to some point: call id -> key, and key -> the id of its
// last call (later calls win). Holds views into the tree, which the walk never
// changes inside a call; keys the format builds itself are owned here.
class CallTable {
 public:
  // name and args must outlive the table.
  void add(std::string_view id, std::string_view name, std::string_view args);
  // The same with arguments the format built (Anthropic's serialized input).
  void addOwned(std::string_view id, std::string_view name, std::string args);

  const KeyRef* keyOf(std::string_view id) const;
  // True when a later call has the same key as the call `id` answers.
  bool superseded(std::string_view id) const;
  // The id of the last call with the same key as call `id` (id itself when none
  // came later, empty when id is unknown).
  std::string_view winnerOf(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, KeyRef> idKey_;
  std::unordered_map<KeyRef, std::string_view, KeyRefHash> winner_;
  std::deque<std::string> owned_;  // stable addresses: views into these are kept
};

// One tool output inside an entry of the history.
struct OutputSlot {
  json::Value* holder = nullptr;  // the message, block or item holding it
  std::string_view member;        // the member of holder that holds its text
  // Kind of the text part written into a list of parts ("text", "input_text"); empty
  // when the member is read as a plain text (anything else reads as empty) and
  // replaced whole.
  std::string_view partKind;
  std::string_view id;     // the id of the call it answers
  bool errorFlag = false;  // the client marked the output as failed
};

// The text of a slot without a copy when it is a plain text (scratch holds it
// otherwise).
std::string_view slotText(const OutputSlot& slot, std::string& scratch);
// Stores the new text of a slot.
void setSlotText(const OutputSlot& slot, std::string text);

// The description of one wire format. Every function reads values of an unexpected
// kind as empty and never fails.
struct HistoryFormat {
  std::string_view name;  // "chat", "anthropic", "responses"
  std::string_view list;  // the top-level member holding the history
  // Outputs that are empty or already carry a "[KEVO:" marker are left alone after
  // the duplicate test (chat still cuts them).
  bool leaveMarked = false;

  // Masks the tool traffic of one entry in place; the number of fields changed.
  int64_t (*mask)(json::Value& entry) = nullptr;
  // The entry is a user turn: the agent's current run starts after the last one.
  bool (*isUserTurn)(const json::Value& entry) = nullptr;
  // Adds the calls an entry makes to the table.
  void (*calls)(const json::Value& entry, CallTable& table) = nullptr;
  // Appends the tool outputs an entry holds, in order.
  void (*outputs)(json::Value& entry, std::vector<OutputSlot>& out) = nullptr;
  // An entry, after `previous`, may start a kept group: cutting before it never
  // separates a call from its outputs (nor parallel calls from each other).
  bool (*startsGroup)(const json::Value& entry, const json::Value& previous) = nullptr;
  // Removes the reasoning of a stale entry; the number of members or blocks removed.
  int64_t (*stripReasoning)(json::Value& entry) = nullptr;
  // Estimated tokens stripReasoning would take off the entry.
  int64_t (*reasoningTokens)(const json::Value& entry) = nullptr;
};

const HistoryFormat& chatFormat();
const HistoryFormat& anthropicFormat();
const HistoryFormat& responsesFormat();

// The text of a tool result whatever its shape: a text gives itself; a list gives
// its object elements' "text" texts joined without separator; anything else "".
std::string textOf(const json::Value& v);

// Stores `text` as the text of `v`: a non-list becomes the text; in a list the first
// object with a "text" member takes it and later ones with "text" are removed;
// a list without one gets {"type": kind, "text": text} in front.
void withText(json::Value& v, std::string text, std::string_view kind);

}  // namespace kevo::transform
