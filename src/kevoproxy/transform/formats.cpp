/*
 * Implements the three format descriptions as tables of plain functions over the JSON tree, plus
 * the call table and text helpers they share. An entry's calls go into a CallTable, which pairs
 * ids with keys and remembers the last id for each key. Its outputs become OutputSlots, whose text
 * is read through slotText and replaced through setSlotText, and whose id can be looked up in that
 * table. Both hold views or pointers into the tree, so the strings and nodes they refer to must
 * stay in place while they are used.
 */
#include "kevoproxy/transform/formats.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/redact.h"

namespace kevo::transform {
namespace {

// A missing member and an empty one read the same here, so an absent id becomes the empty id. The
// view points into the tree and is good only while that string is unchanged.
std::string_view strOf(const json::Value* v) {
  return v ? v->strOr() : std::string_view();
}

std::string_view typeOf(const json::Value& v) {
  return v.isObject() ? strOf(v.find("type")) : std::string_view();
}

std::string_view roleOf(const json::Value& v) {
  return v.isObject() ? strOf(v.find("role")) : std::string_view();
}

// Masks the text of a tool result whatever its shape; true when it changed.
bool maskResult(json::Value& result, std::string_view kind) {
  if (result.isString()) return redactTextInPlace(result.str());
  // The parts of a list are masked as one joined text, so a match may run across two parts. Only
  // when something changed is the list rewritten, and then all its text lands in one part; an
  // unchanged list keeps its parts.
  std::string joined = textOf(result);
  if (joined.empty() || !redactTextInPlace(joined)) return false;
  withText(result, std::move(joined), kind);
  return true;
}

// ---- chat completions: "messages" with tool_calls and tool messages ------------

bool chatHasContentOrCalls(const json::Value& m) {
  if (const json::Value* c = m.find("content")) {
    // An empty or null text counts as no content, but any other value counts, even an empty list.
    if (c->isString() ? !c->str().empty() : !c->isNull()) return true;
  }
  const json::Value* calls = m.find("tool_calls");
  return calls && calls->isArray() && !calls->arr().empty();
}

bool chatIsUser(const json::Value& m) {
  return roleOf(m) == "user";
}

void chatCalls(const json::Value& m, CallTable& t) {
  const json::Value* calls = m.isObject() ? m.find("tool_calls") : nullptr;
  if (!calls || !calls->isArray()) return;
  for (const json::Value& c : calls->arr()) {
    if (!c.isObject()) {
      // A call that is not an object is entered with empty id, name and arguments, just like an
      // object that has none of these members.
      t.add({}, {}, {});
      continue;
    }
    const json::Value* fn = c.find("function");
    const json::Value* name = fn && fn->isObject() ? fn->find("name") : nullptr;
    const json::Value* args = fn && fn->isObject() ? fn->find("arguments") : nullptr;
    t.add(strOf(c.find("id")), strOf(name), strOf(args));
  }
}

void chatOutputs(json::Value& m, std::vector<OutputSlot>& out) {
  if (roleOf(m) != "tool") return;
  // The part kind is empty, so the content is handled as plain text: a list would read as empty
  // and be replaced whole. The error flag is false because no error member is read in this format.
  out.push_back({&m, "content", {}, strOf(m.find("tool_call_id")), false});
}

// The previous entry does not matter here: parallel calls share one message's "tool_calls", so
// only a tool message can be cut off from its call.
bool chatStartsGroup(const json::Value& entry, const json::Value&) {
  return roleOf(entry) != "tool";
}

// Only turns that said or did something lose their reasoning: a turn of reasoning
// alone would be left empty.
int64_t chatStripReasoning(json::Value& m) {
  if (roleOf(m) != "assistant" || !chatHasContentOrCalls(m)) return 0;
  return int64_t{m.erase("reasoning_content")} + int64_t{m.erase("reasoning")};
}

int64_t chatReasoningTokens(const json::Value& m) {
  // This is the same test as in chatStripReasoning, so a turn whose reasoning would stay is
  // estimated at 0.
  if (roleOf(m) != "assistant" || !chatHasContentOrCalls(m)) return 0;
  size_t bytes = 0;
  // Each member counts its compact value, its name and 4 more bytes, and the sum is divided only
  // once. For "reasoning" holding "abcd" that is 6 + 9 + 4 = 19 bytes, so 4 tokens.
  for (const char* k : {"reasoning_content", "reasoning"})
    if (const json::Value* r = m.find(k)) bytes += json::compactSize(*r) + std::strlen(k) + 4;
  return static_cast<int64_t>(bytes / 4);
}

int64_t chatMask(json::Value& m) {
  return redactChatMessage(m);
}

// ---- Anthropic messages: turns of content blocks --------------------------------

const json::Array* blocksOf(const json::Value& m) {
  const json::Value* content = m.isObject() ? m.find("content") : nullptr;
  return content && content->isArray() ? &content->arr() : nullptr;
}

json::Array* blocksOf(json::Value& m) {
  json::Value* content = m.isObject() ? m.find("content") : nullptr;
  return content && content->isArray() ? &content->arr() : nullptr;
}

bool isThinking(std::string_view type) {
  return type == "thinking" || type == "redacted_thinking";
}

int64_t anthropicMask(json::Value& m) {
  json::Array* blocks = blocksOf(m);
  if (!blocks) return 0;
  int64_t n = 0;
  for (json::Value& b : *blocks) {
    const std::string_view type = typeOf(b);
    if (type == "tool_use") {
      json::Value* input = b.find("input");
      if (!input || !input->isObject()) continue;
      // Each string directly under the input that changed adds one to the count, while a tool
      // result adds at most one however many parts it has.
      for (auto& [name, value] : input->obj())
        if (value.isString() && redactTextInPlace(value.str())) ++n;
    } else if (type == "tool_result") {
      if (json::Value* result = b.find("content"); result && maskResult(*result, "text")) ++n;
    }
  }
  return n;
}

// A user turn that only carries tool results counts too.
bool anthropicIsUser(const json::Value& m) {
  return roleOf(m) == "user";
}

// The key's arguments are the input serialized compactly: member order is normalized
// by the tree, and an absent input is null.
void anthropicCalls(const json::Value& m, CallTable& t) {
  const json::Array* blocks = blocksOf(m);
  if (!blocks) return;
  for (const json::Value& b : *blocks) {
    if (typeOf(b) != "tool_use") continue;
    std::string args;
    const json::Value* input = b.find("input");
    json::writeCompact(input ? *input : json::Value(), args);
    // The serialized arguments are a local string, so the table has to own them; the id and name
    // remain views into the block.
    t.addOwned(strOf(b.find("id")), strOf(b.find("name")), std::move(args));
  }
}

void anthropicOutputs(json::Value& m, std::vector<OutputSlot>& out) {
  json::Array* blocks = blocksOf(m);
  if (!blocks) return;
  for (json::Value& b : *blocks) {
    if (typeOf(b) != "tool_result") continue;
    const json::Value* isErr = b.find("is_error");
    // Each result block gets its own slot, so one user turn may yield several, in block order. The
    // error flag is set only by a boolean true; any other kind of value reads as not failed.
    out.push_back({&b, "content", "text", strOf(b.find("tool_use_id")),
                   isErr && isErr->isBool() && isErr->asBool()});
  }
}

bool anthropicStartsGroup(const json::Value& entry, const json::Value&) {
  // Results come in the user turn after their calls.
  const json::Array* blocks = blocksOf(entry);
  if (!blocks) return true;
  // One result is enough: a turn that mixes text with a tool result still has to stay with the
  // calls before it. Content that is not a list holds no blocks, so such a turn may start a group.
  for (const json::Value& b : *blocks)
    if (typeOf(b) == "tool_result") return false;
  return true;
}

int64_t anthropicStripReasoning(json::Value& m) {
  json::Array* blocks = blocksOf(m);
  // Without a thinking block the entry is left untouched, so the array is rebuilt only when
  // something is to be dropped.
  if (!blocks || std::none_of(blocks->begin(), blocks->end(),
                              [](const json::Value& b) { return isThinking(typeOf(b)); }))
    return 0;
  int64_t removed = 0;
  json::Array kept;
  kept.reserve(blocks->size());
  for (json::Value& b : *blocks) {
    if (isThinking(typeOf(b))) {
      ++removed;
      continue;
    }
    // The blocks move into a new array, so a slot holder taken from this entry beforehand no
    // longer points at its block. Collect outputs again after stripping.
    kept.push_back(std::move(b));
  }
  // A turn never ends up without blocks: the last one stays (and still counts).
  if (kept.empty()) kept.push_back(std::move(blocks->back()));
  *blocks = std::move(kept);
  return removed;
}

int64_t anthropicReasoningTokens(const json::Value& m) {
  const json::Array* blocks = blocksOf(m);
  if (!blocks) return 0;
  int64_t tokens = 0;
  // Each block is rounded down on its own: two blocks of 19 bytes give 4 + 4 = 8, not 38 / 4 = 9.
  for (const json::Value& b : *blocks)
    if (isThinking(typeOf(b))) tokens += static_cast<int64_t>(json::compactSize(b) / 4);
  return tokens;
}

// ---- OpenAI Responses: typed "input" items ---------------------------------------

bool isToolCall(std::string_view type) {
  return type == "function_call" || type == "custom_tool_call";
}

bool isToolOutput(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

// Function calls carry "arguments", custom tools their "input".
std::string_view argsMember(std::string_view type) {
  return type == "function_call" ? "arguments" : "input";
}

int64_t responsesMask(json::Value& item) {
  const std::string_view type = typeOf(item);
  if (isToolCall(type)) {
    json::Value* args = item.find(argsMember(type));
    // The argument string is rewritten in place, and responsesCalls hands out views of that same
    // string. Masking therefore has to come before the entry's calls are put in a table.
    return args && args->isString() && redactTextInPlace(args->str()) ? 1 : 0;
  }
  if (isToolOutput(type)) {
    json::Value* out = item.find("output");
    return out && maskResult(*out, "input_text") ? 1 : 0;
  }
  return 0;
}

// Items without a "type" never count.
bool responsesIsUser(const json::Value& item) {
  return typeOf(item) == "message" && strOf(item.find("role")) == "user";
}

void responsesCalls(const json::Value& item, CallTable& t) {
  const std::string_view type = typeOf(item);
  if (!isToolCall(type)) return;
  t.add(strOf(item.find("call_id")), strOf(item.find("name")), strOf(item.find(argsMember(type))));
}

void responsesOutputs(json::Value& item, std::vector<OutputSlot>& out) {
  if (!isToolOutput(typeOf(item))) return;
  out.push_back({&item, "output", "input_text", strOf(item.find("call_id")), false});
}

// A call stays with its output, and parallel calls stay together.
bool responsesStartsGroup(const json::Value& entry, const json::Value& previous) {
  const std::string_view type = typeOf(entry);
  // For call A, call B, output A, output B only call A may start a group: B follows another call,
  // and outputs never start one. A call right after an output may start the next group.
  return !isToolOutput(type) && !(isToolCall(type) && isToolCall(typeOf(previous)));
}

// Servers reject a reasoning item without "summary": it is emptied, not removed.
// "encrypted_content" stays so the server can still resume the reasoning.
int64_t responsesStripReasoning(json::Value& item) {
  if (typeOf(item) != "reasoning") return 0;
  int64_t removed = 0;
  // A summary that is already an empty list is not counted, so stripping the same item twice
  // returns 0 the second time. A missing summary is not added.
  if (json::Value* summary = item.find("summary");
      summary && !(summary->isArray() && summary->arr().empty())) {
    *summary = json::Value::array();
    ++removed;
  }
  if (item.erase("content")) ++removed;
  return removed;
}

int64_t responsesReasoningTokens(const json::Value& item) {
  if (typeOf(item) != "reasoning") return 0;
  size_t bytes = 0;
  // Only the members that stripping touches are counted, so "encrypted_content" is left out. An
  // emptied summary is the 2 bytes "[]", which round down to 0 tokens.
  for (const char* k : {"summary", "content"})
    if (const json::Value* v = item.find(k)) bytes += json::compactSize(*v);
  return static_cast<int64_t>(bytes / 4);
}

}  // namespace

std::string KeyRef::joined() const {
  std::string s;
  s.reserve(head.size() + 1 + rest.size());
  s.append(head).push_back('\0');
  s.append(rest);
  return s;
}

size_t KeyRefHash::operator()(const KeyRef& k) const {
  const size_t h = std::hash<std::string_view>{}(k.head);
  // Equal keys hash alike because only the bytes of both parts are used, not their addresses. The
  // two hashes are mixed unevenly, so swapping name and arguments generally gives another value.
  return h ^ (std::hash<std::string_view>{}(k.rest) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void CallTable::add(std::string_view id, std::string_view name, std::string_view args) {
  KeyRef key{name, args};
  // A NUL inside the name would make the split ambiguous, so the joined bytes are split again at
  // the first NUL. The name "a\0b" with arguments "c" becomes head "a" and rest "b\0c", equal to
  // the name "a" with arguments "b\0c". The views point into owned_, not into a temporary.
  if (name.find('\0') != std::string_view::npos) {
    const std::string& full = owned_.emplace_back(key.joined());
    const size_t nul = full.find('\0');
    key = {std::string_view(full).substr(0, nul), std::string_view(full).substr(nul + 1)};
  }
  idKey_.insert_or_assign(id, key);
  // The newest call takes over the key, so calls must be added in the order of the history. Both
  // maps are filled together and nothing is erased, which is why the lookups below can use at()
  // for any key found in idKey_.
  winner_.insert_or_assign(key, id);
}

void CallTable::addOwned(std::string_view id, std::string_view name, std::string args) {
  // The add call may append a joined key to owned_ while args still refers to the string just
  // stored. A deque keeps references to its elements valid when it grows at the end; a vector
  // would not.
  add(id, name, owned_.emplace_back(std::move(args)));
}

const KeyRef* CallTable::keyOf(std::string_view id) const {
  auto it = idKey_.find(id);
  return it == idKey_.end() ? nullptr : &it->second;
}

bool CallTable::superseded(std::string_view id) const {
  const KeyRef* key = keyOf(id);
  // If c1 and then c2 make the same call, the winner is c2: c1 is superseded and c2 is not. An
  // unknown id is never superseded.
  return key && winner_.at(*key) != id;
}

std::string_view CallTable::winnerOf(std::string_view id) const {
  const KeyRef* key = keyOf(id);
  return key ? winner_.at(*key) : std::string_view();
}

std::string_view slotText(const OutputSlot& slot, std::string& scratch) {
  const json::Value* v = slot.holder->find(slot.member);
  if (!v) return {};
  // A plain text comes back as a view into the tree, a list as a view into scratch. Finish with
  // the view before reusing scratch or storing a new text in the slot.
  if (slot.partKind.empty() || v->isString()) return v->strOr();
  scratch = textOf(*v);
  return scratch;
}

void setSlotText(const OutputSlot& slot, std::string text) {
  json::Value* v = slot.holder->find(slot.member);
  if (!v) {
    // A missing member is created as plain text, even in formats that otherwise write parts.
    slot.holder->set(std::string(slot.member), json::Value(std::move(text)));
  } else if (slot.partKind.empty()) {
    *v = json::Value(std::move(text));
  } else {
    withText(*v, std::move(text), slot.partKind);
  }
}

std::string textOf(const json::Value& v) {
  if (v.isString()) return v.str();
  std::string out;
  if (!v.isArray()) return out;
  for (const json::Value& e : v.arr()) {
    // Elements without a string "text", such as images, add nothing to the result, so a list
    // holding only those reads as empty.
    if (!e.isObject()) continue;
    if (const json::Value* t = e.find("text"); t && t->isString()) out += t->str();
  }
  return out;
}

void withText(json::Value& v, std::string text, std::string_view kind) {
  if (!v.isArray()) {
    v = json::Value(std::move(text));
    return;
  }
  json::Array& elems = v.arr();
  json::Array out;
  out.reserve(elems.size() + 1);
  bool placed = false;
  for (json::Value& e : elems) {
    // The first object with "text" keeps its place and its other members, even if its old text was
    // not a string. Given "X", the list image, "a", "b" becomes image, "X"; the placed flag also
    // ensures that text is moved from only once.
    if (e.isObject() && e.find("text")) {
      if (placed) continue;
      *e.find("text") = json::Value(std::move(text));
      placed = true;
    }
    out.push_back(std::move(e));
  }
  if (!placed) {
    // Nothing could take the text, so a new part goes in front and the existing elements keep
    // their order: a lone image becomes "X", image.
    out.insert(out.begin(), json::Value(json::Object{{"type", json::Value(kind)},
                                                     {"text", json::Value(std::move(text))}}));
  }
  elems = std::move(out);
}

const HistoryFormat& chatFormat() {
  // The table is built on the first call and lives until the program ends, so callers may keep the
  // reference. The same holds for the two formats below.
  static const HistoryFormat f{.name = "chat",
                               .list = "messages",
                               .leaveMarked = false,
                               .mask = chatMask,
                               .isUserTurn = chatIsUser,
                               .calls = chatCalls,
                               .outputs = chatOutputs,
                               .startsGroup = chatStartsGroup,
                               .stripReasoning = chatStripReasoning,
                               .reasoningTokens = chatReasoningTokens};
  return f;
}

const HistoryFormat& anthropicFormat() {
  static const HistoryFormat f{.name = "anthropic",
                               .list = "messages",
                               .leaveMarked = true,
                               .mask = anthropicMask,
                               .isUserTurn = anthropicIsUser,
                               .calls = anthropicCalls,
                               .outputs = anthropicOutputs,
                               .startsGroup = anthropicStartsGroup,
                               .stripReasoning = anthropicStripReasoning,
                               .reasoningTokens = anthropicReasoningTokens};
  return f;
}

const HistoryFormat& responsesFormat() {
  static const HistoryFormat f{.name = "responses",
                               .list = "input",
                               .leaveMarked = true,
                               .mask = responsesMask,
                               .isUserTurn = responsesIsUser,
                               .calls = responsesCalls,
                               .outputs = responsesOutputs,
                               .startsGroup = responsesStartsGroup,
                               .stripReasoning = responsesStripReasoning,
                               .reasoningTokens = responsesReasoningTokens};
  return f;
}

}  // namespace kevo::transform
