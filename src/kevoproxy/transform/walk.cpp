#include "kevoproxy/transform/walk.h"

#include <algorithm>
#include <optional>

#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/memo.h"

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

void pruneEntry(json::Value& e, const HistoryFormat& f, const CallTable& calls, const Settings& s,
                const ArchiveSink& archive, tStats& t, Scratch& x) {
  x.slots.clear();
  f.outputs(e, x.slots);
  for (const OutputSlot& slot : x.slots) {
    const OutputCase c = caseOf(slot, f, calls, s, calls.superseded(slot.id), x);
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
  for (size_t j = 0; j < end; ++j) pruneEntry(list[j], f, calls, s, archive, t, x);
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
