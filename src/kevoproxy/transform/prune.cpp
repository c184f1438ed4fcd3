#include "kevoproxy/transform/prune.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/transform/redact.h"
#include "kevoproxy/util/utf8.h"

namespace kevo::transform {
namespace {

// Applied to lower-cased text, so no case folding is needed.
const RE2 kErrorPattern(
    R"re("error"\s*:\s*(?:[1-9t{[]|"[^"])|error:|traceback|exception:|exit (?:code|status)[: =]*[1-9]|exited with(?: code)?[: =]*[1-9])re");

// A call key seen through views into the tree, split at the key's first NUL. Two
// keys are equal byte for byte exactly when both parts are, whatever NULs a tool
// name holds (a name with a NUL keeps the key's own bytes in `owned`).
struct KeyRef {
  std::string_view head;
  std::string_view rest;
  bool operator==(const KeyRef&) const = default;
};

struct KeyRefHash {
  size_t operator()(const KeyRef& k) const {
    const size_t h = std::hash<std::string_view>{}(k.head);
    return h ^
           (std::hash<std::string_view>{}(k.rest) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

std::string_view textOf(const json::Value* v) {
  return v ? v->strOr() : std::string_view();
}

// The per-pass call tables. They hold views into the "tool_calls" lists; the pass
// never changes anything inside those lists (only "content" and reasoning members of
// the messages themselves), and moving a list's vector keeps its elements in place,
// so the views stay valid for the whole pass.
class CallTables {
 public:
  // The calls of messages [0, limit) only: a batch's rewrite must not depend on
  // what comes after it.
  explicit CallTables(const json::Array& messages, size_t limit = SIZE_MAX) {
    limit = std::min(limit, messages.size());
    for (size_t j = 0; j < limit; ++j) {
      const json::Value& m = messages[j];
      const json::Value* calls = m.isObject() ? m.find("tool_calls") : nullptr;
      if (!calls || !calls->isArray()) continue;
      for (const json::Value& c : calls->arr()) {
        if (!c.isObject()) {
          add({}, {}, {});
          continue;
        }
        const json::Value* fn = c.find("function");
        const json::Value* name = fn && fn->isObject() ? fn->find("name") : nullptr;
        const json::Value* args = fn && fn->isObject() ? fn->find("arguments") : nullptr;
        add(textOf(c.find("id")), textOf(name), textOf(args));
      }
    }
  }

  const KeyRef* keyOf(std::string_view id) const {
    auto it = idKey_.find(id);
    return it == idKey_.end() ? nullptr : &it->second;
  }
  std::string_view winner(const KeyRef& key) const { return winner_.at(key); }

 private:
  void add(std::string_view id, std::string_view name, std::string_view args) {
    KeyRef key{name, args};
    if (name.find('\0') != std::string_view::npos) {
      const std::string& full = owned_.emplace_back(callKey(name, args));
      const size_t nul = full.find('\0');
      key = {std::string_view(full).substr(0, nul), std::string_view(full).substr(nul + 1)};
    }
    idKey_.insert_or_assign(id, key);
    winner_.insert_or_assign(key, id);
  }

  std::unordered_map<std::string_view, KeyRef> idKey_;
  std::unordered_map<KeyRef, std::string_view, KeyRefHash> winner_;
  std::deque<std::string> owned_;  // stable addresses: views into these are kept
};

std::string joinKey(const KeyRef& k) {
  std::string s;
  s.reserve(k.head.size() + 1 + k.rest.size());
  s.append(k.head).push_back('\0');
  s.append(k.rest);
  return s;
}

// The first n bytes of s without a character cut at the end (and without any other
// invalid sequence).
std::string cleanHead(std::string_view s, size_t n) {
  return dropInvalidUTF8(s.substr(0, std::min(n, s.size())));
}
std::string cleanTail(std::string_view s, size_t n) {
  return dropInvalidUTF8(s.substr(s.size() - std::min(n, s.size())));
}

bool hasContentOrCalls(const json::Value& m) {
  if (const json::Value* c = m.find("content")) {
    if (c->isString() ? !c->str().empty() : !c->isNull()) return true;
  }
  const json::Value* calls = m.find("tool_calls");
  return calls && calls->isArray() && !calls->arr().empty();
}

void setContent(json::Value& m, std::string text) {
  if (json::Value* c = m.find("content")) {
    *c = json::Value(std::move(text));
  } else {
    m.set("content", json::Value(std::move(text)));
  }
}

void applyDecision(json::Value& m, OutputDecision&& d, tStats& t) {
  archiveAll(d);
  t += d.tally;
  if (d.text) setContent(m, std::move(*d.text));
}

void pruneToolMessage(json::Value& m, const CallTables& tables, const Settings& s, tStats& t) {
  const json::Value* contentV = m.find("content");
  const std::string_view id = textOf(m.find("tool_call_id"));
  const KeyRef* key = tables.keyOf(id);

  OutputCase c;
  c.duplicate = key && tables.winner(*key) != id;
  c.text = contentV ? contentV->strOr() : std::string_view();
  // Only the digest rule reads the key: join it only then.
  std::string joined;
  if (key && !c.duplicate && s.filterToolOutput) {
    joined = joinKey(*key);
    c.key = joined;
  }
  applyDecision(m, pruneOutputMemo(c, s), t);
}

void stripReasoning(json::Value& m, tStats& t) {
  if (!hasContentOrCalls(m)) return;
  if (m.erase("reasoning_content")) ++t.Reasoning;
  if (m.erase("reasoning")) ++t.Reasoning;
}

}  // namespace

std::string callKey(std::string_view name, std::string_view arguments) {
  return joinKey({name, arguments});
}

std::string dropInvalidUTF8(std::string_view s) {
  if (utf8::valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Find the longest valid prefix from i one character at a time.
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len && i + len <= s.size() && utf8::valid(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

bool looksErrish(std::string_view text) {
  const std::string_view window =
      text.substr(text.size() - std::min(text.size(), kErrishWindowBytes));
  char lower[kErrishWindowBytes];
  std::transform(window.begin(), window.end(), lower, [](char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  return RE2::PartialMatch(re2::StringPiece(lower, window.size()), kErrorPattern);
}

std::string prunedContent(std::string_view text, int64_t headTail, bool archive) {
  // The entry is written before the text is cut.
  const std::string id = archive ? store::archivePut(text) : std::string();
  return prunedMarker(text, headTail, id);
}

std::string prunedMarker(std::string_view text, int64_t headTail, std::string_view archiveId) {
  const std::string idText = archiveId.empty() ? std::string() : fmt::format(" id={}", archiveId);
  const size_t len = text.size();
  size_t k = headTail > 0 ? static_cast<size_t>(headTail) : 0;
  if (len / 2 < k) k = len / 2;  // len < 2k, without overflowing 2k
  return fmt::format(
      "[KEVO: tool output pruned, was {} chars{} \u2014 contents may be partial; re-read the file "
      "before writing or editing it]\n{}\n\u2026\n{}",
      len, idText, cleanHead(text, k), cleanTail(text, k));
}

OutputDecision pruneOutput(const OutputCase& c, const Settings& s) {
  OutputDecision d;
  if (c.duplicate) {
    d.text = std::string(kDuplicateMarker);
    d.tally.Deduped = 1;
    return d;
  }
  if (c.leaveMarked &&
      (c.text.empty() || c.text.find(digest::kMarkerPrefix) != std::string_view::npos))
    return d;

  std::string_view text = c.text;
  std::string digested;
  if (s.filterToolOutput && c.key) {
    const auto [tool, command] = digest::commandFromKey(*c.key);
    digested = digest::filterToolOutput(tool, command, text);
    if (digested != text) {
      if (s.pruneArchive) d.archive.emplace_back(text);
      d.tally.Filtered = 1;
      text = digested;
    } else {
      digested.clear();
    }
  }
  const bool wasDigested = d.tally.Filtered > 0;

  if (!wasDigested && text.size() > kErroredKeepBytes && (c.errorFlag || looksErrish(text))) {
    // The cut keeps no more than a head: the original goes to the archive so it is
    // not lost, as with the other cuts.
    if (s.pruneArchive) d.archive.emplace_back(text);
    std::string cut = cleanHead(text, kErroredKeepBytes);
    cut.append(kErroredMarker);
    d.text = std::move(cut);
    d.tally.Purged = 1;
    return d;
  }

  if (static_cast<int64_t>(text.size()) > s.maxToolChars) {
    std::string id;
    if (s.pruneArchive) {
      id = store::archiveId(text);
      d.archive.emplace_back(text);
    }
    d.text = prunedMarker(text, s.headTail, id);
    d.tally.Pruned = 1;
    return d;
  }

  if (wasDigested) d.text = std::move(digested);
  return d;
}

void archiveAll(const OutputDecision& d) {
  for (const std::string& t : d.archive) store::archivePut(t);
}

size_t staleEnd(size_t n, int64_t keepRecent, std::optional<size_t> lastUser) {
  // Messages [0, n - keepRecent - 1) have more than keepRecent after them.
  const int64_t byAge = static_cast<int64_t>(n) - std::max<int64_t>(keepRecent, 0) - 1;
  if (byAge <= 0) return 0;
  size_t end = static_cast<size_t>(byAge);
  if (lastUser) end = std::min(end, *lastUser + 1);
  return end;
}

size_t runKeepStart(size_t runStart, size_t n, int64_t keepTokens,
                    const std::function<int64_t(size_t)>& tokensOf,
                    const std::function<bool(size_t)>& startsGroup) {
  if (keepTokens <= 0 || runStart >= n) return runStart;
  size_t b = n;
  int64_t kept = 0;
  while (b > runStart && kept < keepTokens) kept += tokensOf(--b);
  // A call and its results stay together: the cut moves back to the call.
  while (b > runStart && !startsGroup(b)) --b;
  return b;
}

size_t batchEnd(size_t end, int64_t batchTokens, const std::function<int64_t(size_t)>& savingOf) {
  size_t cut = 0;
  int64_t pending = 0;
  for (size_t j = 0; j < end; ++j) {
    pending += savingOf(j);
    if (pending >= batchTokens) {
      cut = j + 1;
      pending = 0;
    }
  }
  return cut;
}

int64_t batchTokens(const Settings& s) {
  // Each new batch makes the provider write everything after the previous one again,
  // the kept part of the run included: a batch must save at least that much to pay.
  return std::max(s.pruneBatchTokens, s.pruneRunKeepTokens);
}

size_t chatStaleEnd(const json::Array& messages, const Settings& s) {
  std::optional<size_t> lastUser;
  for (size_t j = messages.size(); j-- > 0;) {
    const json::Value& m = messages[j];
    if (m.isObject() && textOf(m.find("role")) == "user") {
      lastUser = j;
      break;
    }
  }
  const size_t end = staleEnd(messages.size(), s.keepRecent, lastUser);
  if (s.pruneRunKeepTokens <= 0 || !lastUser) return end;
  // The older part of the current run: everything before its newest
  // pruneRunKeepTokens, still within the age limit.
  const size_t runCut = runKeepStart(
      *lastUser + 1, messages.size(), s.pruneRunKeepTokens,
      [&](size_t j) { return static_cast<int64_t>(json::compactSize(messages[j]) / 4); },
      [&](size_t j) {
        return !messages[j].isObject() || textOf(messages[j].find("role")) != "tool";
      });
  return std::max(end, std::min(runCut, staleEnd(messages.size(), s.keepRecent, std::nullopt)));
}

namespace {

// Estimated tokens that pruning message m alone would save, from m and the call it
// answers only (a duplicate shows only with a later call, so it is not counted).
// Pure: nothing is archived.
int64_t chatSaving(const json::Value& m, const CallTables& tables, const Settings& s) {
  if (!m.isObject()) return 0;
  const std::string_view role = textOf(m.find("role"));
  if (role == "assistant") {
    if (!s.stripReasoning || !hasContentOrCalls(m)) return 0;
    size_t bytes = 0;
    for (const char* k : {"reasoning_content", "reasoning"})
      if (const json::Value* r = m.find(k)) bytes += json::compactSize(*r) + std::strlen(k) + 4;
    return static_cast<int64_t>(bytes / 4);
  }
  if (role != "tool") return 0;
  OutputCase c;
  c.text = textOf(m.find("content"));
  const KeyRef* key = tables.keyOf(textOf(m.find("tool_call_id")));
  std::string joined;
  if (key && s.filterToolOutput) {
    joined = joinKey(*key);
    c.key = joined;
  }
  return static_cast<int64_t>(pruneOutputSavingMemo(c, s) / 4);
}

}  // namespace

tStats transformMessages(json::Array& messages, const Settings& s) {
  tStats t;
  // Masking comes first and covers every message, so digests, cuts and archived
  // texts only ever see masked text.
  if (s.redactSecrets) t.Redacted = redactSecretsIn(messages);

  const int64_t n = static_cast<int64_t>(messages.size());
  if (n <= s.keepRecent + 1) return t;

  size_t end = chatStaleEnd(messages, s);
  // While the upstream's prompt cache is warm, pruning advances a batch at a time so
  // the rewritten prefix stays the same from one request to the next; the rewrite of
  // a batch depends on the messages up to its end only.
  const bool batched = s.promptCacheWarm && s.pruneBatchTokens > 0;
  if (batched) {
    const CallTables upToEnd(messages, end);
    end = batchEnd(end, batchTokens(s),
                   [&](size_t j) { return chatSaving(messages[j], upToEnd, s); });
  }
  const CallTables tables(messages, batched ? end : messages.size());
  for (size_t j = 0; j < end; ++j) {
    json::Value& m = messages[j];
    if (!m.isObject()) continue;
    const std::string_view role = textOf(m.find("role"));
    if (role == "tool") {
      pruneToolMessage(m, tables, s, t);
    } else if (role == "assistant" && s.stripReasoning) {
      stripReasoning(m, t);
    }
  }
  return t;
}

}  // namespace kevo::transform
