#include "kevoproxy/transform/bridge.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/transform/redact.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::transform {
namespace {

std::string_view strOf(const json::Value* v) {
  return v ? v->strOr() : std::string_view();
}

std::string_view typeOf(const json::Value& v) {
  return v.isObject() ? strOf(v.find("type")) : std::string_view();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The text of a tool result without a copy when it is a plain text.
std::string_view textView(const json::Value& v, std::string& scratch) {
  if (v.isString()) return v.str();
  scratch = textOf(v);
  return scratch;
}

// Masks the text of a tool result; true when it changed.
bool redactResult(json::Value& result, std::string_view kind) {
  if (result.isString()) return redactTextInPlace(result.str());
  std::string joined = textOf(result);
  if (joined.empty() || !redactTextInPlace(joined)) return false;
  withText(result, std::move(joined), kind);
  return true;
}

// Anthropic call key: name, NUL, the input serialized compactly (member order
// normalized by the tree; an absent input is null).
std::string anthropicKey(const json::Value& block) {
  std::string key(strOf(block.find("name")));
  key.push_back('\0');
  const json::Value* input = block.find("input");
  json::writeCompact(input ? *input : json::Value(), key);
  return key;
}

bool isToolCall(std::string_view type) {
  return type == "function_call" || type == "custom_tool_call";
}
bool isToolOutput(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

// Responses call key: name, NUL, the arguments (custom tools: the input) as sent.
std::string responsesKey(const json::Value& item) {
  std::string key(strOf(item.find("name")));
  key.push_back('\0');
  key.append(strOf(item.find(typeOf(item) == "function_call" ? "arguments" : "input")));
  return key;
}

void pruneAnthropicTurn(json::Value& message, pruner& p) {
  json::Value* content = message.find("content");
  if (!content || !content->isArray() || content->arr().empty()) return;
  json::Array& blocks = content->arr();
  std::string scratch;
  json::Array kept;
  kept.reserve(blocks.size());
  for (json::Value& b : blocks) {
    const std::string_view type = typeOf(b);
    if (type == "tool_result") {
      json::Value* result = b.find("content");
      const json::Value* isErr = b.find("is_error");
      const bool failed = isErr && isErr->isBool() && isErr->asBool();
      std::string_view text = result ? textView(*result, scratch) : std::string_view();
      if (auto r = p.output(strOf(b.find("tool_use_id")), text, failed)) {
        if (result) {
          withText(*result, std::move(*r), "text");
        } else {
          b.set("content", json::Value(std::move(*r)));
        }
      }
    } else if ((type == "thinking" || type == "redacted_thinking") && p.stripReasoning) {
      ++p.st.Reasoning;
      continue;
    }
    kept.push_back(std::move(b));
  }
  // A turn never ends up without blocks: the last one stays.
  if (kept.empty()) kept.push_back(std::move(blocks.back()));
  blocks = std::move(kept);
}

void pruneReasoningItem(json::Value& item, pruner& p) {
  // Responses servers reject a reasoning item without "summary": it is emptied,
  // not removed. "encrypted_content" stays so the server can still resume it.
  if (json::Value* summary = item.find("summary");
      summary && !(summary->isArray() && summary->arr().empty())) {
    *summary = json::Value::array();
    ++p.st.Reasoning;
  }
  if (item.erase("content")) ++p.st.Reasoning;
}

void pruneResponsesOutput(json::Value& item, pruner& p) {
  json::Value* out = item.find("output");
  std::string scratch;
  std::string_view text = out ? textView(*out, scratch) : std::string_view();
  if (auto r = p.output(strOf(item.find("call_id")), text, false)) {
    if (out) {
      withText(*out, std::move(*r), "input_text");
    } else {
      item.set("output", json::Value(std::move(*r)));
    }
  }
}

}  // namespace

std::optional<std::string_view> bridgeKind(std::string_view method, std::string_view path) {
  if (method != "POST") return std::nullopt;
  path = path.substr(0, path.find('?'));
  if (endsWith(path, "/messages")) return kAnthropic;
  if (endsWith(path, "/responses")) return kResponses;
  return std::nullopt;
}

namespace {

// The settings the per-output rule reads, as this request's pruner copied them.
Settings ruleSettings(const pruner& p) {
  Settings s;
  s.keepRecent = p.keepRecent;
  s.maxToolChars = p.maxToolChars;
  s.headTail = p.headTail;
  s.filterToolOutput = p.filterToolOutputs;
  s.pruneArchive = p.archive;
  return s;
}

// Estimated tokens that pruning one stale output alone would save. A duplicate shows
// only with a later call, so it is not counted. Pure: nothing is archived.
int64_t outputSaving(const pruner& p, std::string_view id, std::string_view text, bool isError) {
  OutputCase c;
  c.text = text;
  c.errorFlag = isError;
  c.leaveMarked = true;
  if (const auto k = p.idKey.find(id); k != p.idKey.end()) c.key = k->second;
  return static_cast<int64_t>(pruneOutputSavingMemo(c, ruleSettings(p)) / 4);
}

int64_t anthropicSaving(const json::Value& message, const pruner& p) {
  const json::Value* content = message.isObject() ? message.find("content") : nullptr;
  if (!content || !content->isArray()) return 0;
  int64_t saved = 0;
  std::string scratch;
  for (const json::Value& b : content->arr()) {
    const std::string_view type = typeOf(b);
    if (type == "tool_result") {
      const json::Value* result = b.find("content");
      const json::Value* isErr = b.find("is_error");
      saved += outputSaving(p, strOf(b.find("tool_use_id")),
                            result ? textView(*result, scratch) : std::string_view(),
                            isErr && isErr->isBool() && isErr->asBool());
    } else if ((type == "thinking" || type == "redacted_thinking") && p.stripReasoning) {
      saved += static_cast<int64_t>(json::compactSize(b) / 4);
    }
  }
  return saved;
}

int64_t responsesSaving(const json::Value& item, const pruner& p) {
  const std::string_view type = typeOf(item);
  if (type == "reasoning" && p.stripReasoning) {
    size_t bytes = 0;
    for (const char* k : {"summary", "content"})
      if (const json::Value* v = item.find(k)) bytes += json::compactSize(*v);
    return static_cast<int64_t>(bytes / 4);
  }
  if (!isToolOutput(type)) return 0;
  const json::Value* out = item.find("output");
  std::string scratch;
  return outputSaving(p, strOf(item.find("call_id")),
                      out ? textView(*out, scratch) : std::string_view(), false);
}

void addAnthropicCalls(const json::Array& messages, size_t limit, pruner& p) {
  for (size_t i = 0; i < limit && i < messages.size(); ++i) {
    const json::Value* content = messages[i].isObject() ? messages[i].find("content") : nullptr;
    if (!content || !content->isArray()) continue;
    for (const json::Value& b : content->arr())
      if (typeOf(b) == "tool_use") p.addCall(std::string(strOf(b.find("id"))), anthropicKey(b));
  }
}

void addResponsesCalls(const json::Array& items, size_t limit, pruner& p) {
  for (size_t i = 0; i < limit && i < items.size(); ++i)
    if (isToolCall(typeOf(items[i])))
      p.addCall(std::string(strOf(items[i].find("call_id"))), responsesKey(items[i]));
}

bool batched(const Settings& s) {
  return s.promptCacheWarm && s.pruneBatchTokens > 0;
}

}  // namespace

void pruner::addCall(std::string id, std::string key) {
  winner.insert_or_assign(key, id);
  idKey.insert_or_assign(std::move(id), std::move(key));
}

std::optional<std::string> pruner::output(std::string_view id, std::string_view text,
                                          bool isError) {
  OutputCase c;
  c.text = text;
  c.errorFlag = isError;
  c.leaveMarked = true;
  const auto k = idKey.find(id);
  if (k != idKey.end()) {
    const auto w = winner.find(k->second);
    c.duplicate = w != winner.end() && w->second != id;
    c.key = k->second;
  }
  OutputDecision d = pruneOutputMemo(c, ruleSettings(*this));
  archiveAll(d);
  st += d.tally;
  return std::move(d.text);
}

pruner newPruner(const Settings& s) {
  pruner p;
  p.keepRecent = s.keepRecent;
  p.maxToolChars = s.maxToolChars;
  p.headTail = s.headTail;
  p.filterToolOutputs = s.filterToolOutput;
  p.stripReasoning = s.stripReasoning;
  p.redact = s.redactSecrets;
  p.archive = s.pruneArchive;
  return p;
}

std::string textOf(const json::Value& v) {
  if (v.isString()) return v.str();
  std::string out;
  if (!v.isArray()) return out;
  for (const json::Value& e : v.arr()) {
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
    if (e.isObject() && e.find("text")) {
      if (placed) continue;
      *e.find("text") = json::Value(std::move(text));
      placed = true;
    }
    out.push_back(std::move(e));
  }
  if (!placed) {
    out.insert(out.begin(), json::Value(json::Object{{"type", json::Value(kind)},
                                                     {"text", json::Value(std::move(text))}}));
  }
  elems = std::move(out);
}

tStats transformAnthropicMessages(json::Array& messages, const Settings& s) {
  pruner p = newPruner(s);
  if (p.redact) {
    for (json::Value& m : messages) {
      json::Value* content = m.isObject() ? m.find("content") : nullptr;
      if (!content || !content->isArray()) continue;
      for (json::Value& b : content->arr()) {
        const std::string_view type = typeOf(b);
        if (type == "tool_use") {
          json::Value* input = b.find("input");
          if (!input || !input->isObject()) continue;
          for (auto& [name, value] : input->obj())
            if (value.isString() && redactTextInPlace(value.str())) ++p.st.Redacted;
        } else if (type == "tool_result") {
          if (json::Value* result = b.find("content"); result && redactResult(*result, "text"))
            ++p.st.Redacted;
        }
      }
    }
  }

  const size_t n = messages.size();
  if (static_cast<int64_t>(n) <= p.keepRecent + 1) return p.st;

  std::optional<size_t> lastUser;
  for (size_t i = 0; i < n; ++i)
    if (messages[i].isObject() && strOf(messages[i].find("role")) == "user") lastUser = i;
  addAnthropicCalls(messages, n, p);

  size_t end = staleEnd(n, p.keepRecent, lastUser);
  if (batched(s)) {
    // Whole batches only, and their rewrite depends on the turns before their end.
    end = batchEnd(end, batchTokens(s), [&](size_t i) { return anthropicSaving(messages[i], p); });
    p.idKey.clear();
    p.winner.clear();
    addAnthropicCalls(messages, end, p);
  }
  for (size_t i = 0; i < end; ++i)
    if (messages[i].isObject()) pruneAnthropicTurn(messages[i], p);
  return p.st;
}

tStats transformResponsesItems(json::Array& items, const Settings& s) {
  pruner p = newPruner(s);
  if (p.redact) {
    for (json::Value& item : items) {
      const std::string_view type = typeOf(item);
      if (isToolCall(type)) {
        json::Value* args = item.find(type == "function_call" ? "arguments" : "input");
        if (args && args->isString() && redactTextInPlace(args->str())) ++p.st.Redacted;
      } else if (isToolOutput(type)) {
        if (json::Value* out = item.find("output"); out && redactResult(*out, "input_text"))
          ++p.st.Redacted;
      }
    }
  }

  const size_t n = items.size();
  if (static_cast<int64_t>(n) <= p.keepRecent + 1) return p.st;

  std::optional<size_t> lastUser;
  for (size_t i = 0; i < n; ++i)
    if (typeOf(items[i]) == "message" && strOf(items[i].find("role")) == "user") lastUser = i;
  addResponsesCalls(items, n, p);

  size_t end = staleEnd(n, p.keepRecent, lastUser);
  if (s.pruneRunKeepTokens > 0 && lastUser) {
    // The older part of a long run: a call stays with its output, and parallel
    // calls stay together.
    const size_t runCut = runKeepStart(
        *lastUser + 1, n, s.pruneRunKeepTokens,
        [&](size_t i) { return static_cast<int64_t>(json::compactSize(items[i]) / 4); },
        [&](size_t i) {
          const std::string_view type = typeOf(items[i]);
          return !isToolOutput(type) && !(isToolCall(type) && isToolCall(typeOf(items[i - 1])));
        });
    end = std::max(end, std::min(runCut, staleEnd(n, p.keepRecent, std::nullopt)));
  }
  if (batched(s)) {
    end = batchEnd(end, batchTokens(s), [&](size_t i) { return responsesSaving(items[i], p); });
    p.idKey.clear();
    p.winner.clear();
    addResponsesCalls(items, end, p);
  }
  for (size_t i = 0; i < end; ++i) {
    json::Value& item = items[i];
    const std::string_view type = typeOf(item);
    if (type == "reasoning" && p.stripReasoning) {
      pruneReasoningItem(item, p);
    } else if (isToolOutput(type)) {
      pruneResponsesOutput(item, p);
    }
  }
  return p.st;
}

int64_t transformBridge(std::string_view method, std::string_view path, std::string_view kind,
                        std::string& body, const Settings& s) {
  int64_t saved = 0;
  // The body only changes at the very end: any failure before forwards what came.
  guardedStage("bridge", [&] {
    if (body.empty()) return;
    std::optional<json::Value> root = json::parse(body);
    if (!root || !root->isObject()) return;
    const bool anthropic = kind == kAnthropic;
    if (!anthropic && kind != kResponses) return;
    json::Value* list = root->find(anthropic ? "messages" : "input");
    if (!list || !list->isArray() || list->arr().empty()) return;

    const int64_t before = estTokens(list->arr());
    const tStats t = anthropic ? transformAnthropicMessages(list->arr(), s)
                               : transformResponsesItems(list->arr(), s);
    if (!t.any()) return;
    const int64_t after = estTokens(list->arr());
    std::string out;
    json::writeCompact(*root, out, body.size());
    putBody(body, std::move(out));

    saved = before - after > 0 ? before - after : 0;
    counters().saved_est_tokens.fetch_add(saved, std::memory_order_relaxed);
    counters().zaft_filtered.fetch_add(t.Filtered, std::memory_order_relaxed);
    counters().redacted.fetch_add(t.Redacted, std::memory_order_relaxed);
    log::line(bridgeLogLine(method, path, kind, before, after, t));
  });
  return saved;
}

std::string bridgeLogLine(std::string_view method, std::string_view path, std::string_view kind,
                          int64_t before, int64_t after, const tStats& t) {
  const int64_t saved = before - after;
  return fmt::format(
      "{} {} ({}) est {}->{} (-{}) dedup={} err={} prune={} cot={} zaft={} redact={}", method, path,
      kind, before, after, saved > 0 ? saved : 0, t.Deduped, t.Purged, t.Pruned, t.Reasoning,
      t.Filtered, t.Redacted);
}

}  // namespace kevo::transform
