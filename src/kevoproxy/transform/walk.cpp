#include "kevoproxy/transform/walk.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::transform {
namespace {

// The calls of entries [0, limit) only: a batch's rewrite must not depend on what
// comes after it.
CallTable callsBefore(const json::Array& list, const HistoryFormat& f, size_t limit) {
  CallTable t;
  limit = std::min(limit, list.size());
  for (size_t j = 0; j < limit; ++j) f.calls(list[j], t);
  return t;
}

// The outputs of the list by the call id they answer (the last one for an id), to
// tell a duplicate (the same call made again later, printing the same) from a call
// whose later run printed something else: the earlier output of that one is a fact
// of its own. Built on first use; texts are compared by hash.
class LaterOutputs {
 public:
  LaterOutputs(json::Array& list, const HistoryFormat& f) : list_(list), f_(f) {}

  // The hash of the text of the output answering call `id`; none when no output does.
  std::optional<util::Hash128> textHash(std::string_view id) {
    if (!indexed_) index();
    auto it = at_.find(id);
    if (it == at_.end()) return std::nullopt;
    if (it->second.hash) return it->second.hash;
    slots_.clear();
    f_.outputs(list_[it->second.entry], slots_);
    for (const OutputSlot& slot : slots_) {
      if (slot.id != id) continue;
      it->second.hash = util::hash128({slotText(slot, scratch_)});
    }
    return it->second.hash;
  }

 private:
  struct Where {
    size_t entry;
    std::optional<util::Hash128> hash;
  };

  void index() {
    indexed_ = true;
    for (size_t j = 0; j < list_.size(); ++j) {
      slots_.clear();
      f_.outputs(list_[j], slots_);
      // Ids are copied: the walk rewrites entries, which may move their members.
      for (const OutputSlot& slot : slots_)
        at_.insert_or_assign(std::string(slot.id), Where{j, {}});
    }
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  json::Array& list_;
  const HistoryFormat& f_;
  bool indexed_ = false;
  std::unordered_map<std::string, Where, Hash, std::equal_to<>> at_;
  std::vector<OutputSlot> slots_;
  std::string scratch_;
};

// Scratch space of one walk, reused from entry to entry.
struct Scratch {
  std::vector<OutputSlot> slots;
  std::string text;  // a joined text of parts
  std::string key;   // a joined call key
};

// The case the per-output rule decides. Only the digest rule reads the key, so it
// is joined only then.
OutputCase caseOf(const OutputSlot& slot, const HistoryFormat& f, const CallTable& calls,
                  const Settings& s, bool duplicate, Scratch& x) {
  OutputCase c;
  c.text = slotText(slot, x.text);
  c.errorFlag = slot.errorFlag;
  c.leaveMarked = f.leaveMarked;
  c.duplicate = duplicate;
  if (!duplicate && s.filterToolOutput) {
    if (const KeyRef* key = calls.keyOf(slot.id)) {
      x.key = key->joined();
      c.key = x.key;
    }
  }
  return c;
}

// Estimated tokens that pruning entry e alone would save, from e and the calls
// before the batch's end only. A duplicate shows only with a later call, so it is
// not counted. Nothing is archived.
int64_t entrySaving(json::Value& e, const HistoryFormat& f, const CallTable& calls,
                    const Settings& s, Scratch& x) {
  int64_t tokens = s.stripReasoning ? f.reasoningTokens(e) : 0;
  x.slots.clear();
  f.outputs(e, x.slots);
  for (const OutputSlot& slot : x.slots) {
    const OutputCase c = caseOf(slot, f, calls, s, false, x);
    tokens += static_cast<int64_t>(pruneOutputSavingMemo(c, s) / 4);
  }
  return tokens;
}

// A later call with the same key printed the same text (after masking).
bool duplicate(const OutputSlot& slot, const CallTable& calls, LaterOutputs& later, Scratch& x) {
  if (!calls.superseded(slot.id)) return false;
  const std::optional<util::Hash128> laterText = later.textHash(calls.winnerOf(slot.id));
  return laterText && *laterText == util::hash128({slotText(slot, x.text)});
}

void pruneEntry(json::Value& e, const HistoryFormat& f, const CallTable& calls, const Settings& s,
                const ArchiveSink& archive, LaterOutputs& later, tStats& t, Scratch& x) {
  x.slots.clear();
  f.outputs(e, x.slots);
  for (const OutputSlot& slot : x.slots) {
    const OutputCase c = caseOf(slot, f, calls, s, duplicate(slot, calls, later, x), x);
    OutputDecision d = pruneOutputMemo(c, s);
    for (const std::string& text : d.archive) archive(text);
    t += d.tally;
    if (d.text) setSlotText(slot, std::move(*d.text));
  }
  if (s.stripReasoning) t.Reasoning += f.stripReasoning(e);
}

}  // namespace

size_t staleEndOf(const json::Array& list, const HistoryFormat& f, const Settings& s) {
  std::optional<size_t> lastUser;
  for (size_t j = list.size(); j-- > 0;) {
    if (f.isUserTurn(list[j])) {
      lastUser = j;
      break;
    }
  }
  const size_t end = staleEnd(list.size(), s.keepRecent, lastUser);
  if (s.pruneRunKeepTokens <= 0 || !lastUser) return end;
  // The older part of the current run: everything before its newest
  // pruneRunKeepTokens, still within the age limit.
  const size_t runCut = runKeepStart(
      *lastUser + 1, list.size(), s.pruneRunKeepTokens,
      [&](size_t j) { return static_cast<int64_t>(json::compactSize(list[j]) / 4); },
      [&](size_t j) { return f.startsGroup(list, j); });
  return std::max(end, std::min(runCut, staleEnd(list.size(), s.keepRecent, std::nullopt)));
}

tStats walkHistory(json::Array& list, const HistoryFormat& f, const Settings& s,
                   const PromptCacheFigures& cache, const ArchiveSink& archive) {
  tStats t;
  // Masking comes first and covers every entry, so digests, cuts and archived texts
  // only ever see masked text.
  if (s.redactSecrets)
    for (json::Value& e : list) t.Redacted += f.mask(e);

  if (static_cast<int64_t>(list.size()) <= s.keepRecent + 1) return t;

  Scratch x;
  size_t end = staleEndOf(list, f, s);
  // While the upstream caches prompts, pruning advances a batch at a time so the
  // rewritten prefix stays the same from one request to the next; the rewrite of a
  // batch depends on the entries up to its end only.
  const bool batched = cache.caching() && s.pruneBatchTokens > 0;
  if (batched) {
    const CallTable upToEnd = callsBefore(list, f, end);
    end = batchEnd(end, batchTokens(s),
                   [&](size_t j) { return entrySaving(list[j], f, upToEnd, s, x); });
  }
  const CallTable calls = callsBefore(list, f, batched ? end : list.size());
  LaterOutputs later(list, f);
  for (size_t j = 0; j < end; ++j) pruneEntry(list[j], f, calls, s, archive, later, t, x);
  return t;
}

void archiveToStore(std::string_view text) {
  store::archivePut(text);
}

tStats transformMessages(json::Array& messages, const Settings& s,
                         const PromptCacheFigures& cache) {
  return walkHistory(messages, chatFormat(), s, cache, archiveToStore);
}

tStats transformAnthropicMessages(json::Array& messages, const Settings& s,
                                  const PromptCacheFigures& cache) {
  return walkHistory(messages, anthropicFormat(), s, cache, archiveToStore);
}

tStats transformResponsesItems(json::Array& items, const Settings& s,
                               const PromptCacheFigures& cache) {
  return walkHistory(items, responsesFormat(), s, cache, archiveToStore);
}

}  // namespace kevo::transform
