#include "kevoproxy/transform/walk.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/json/hash.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::transform {
namespace {

using Entries = std::vector<json::Value*>;

Entries pointersTo(json::Array& list) {
  Entries out;
  out.reserve(list.size());
  for (json::Value& e : list) out.push_back(&e);
  return out;
}

CallTable callsOf(const Entries& list, const HistoryFormat& f) {
  CallTable t;
  for (const json::Value* e : list) f.calls(*e, t);
  return t;
}

// The outputs of the list by the call id they answer (the last one for an id), to
// tell a duplicate (the same call made again later, printing the same) from a call
// whose later run printed something else: the earlier output of that one is a fact
// of its own. Built on first use; texts are compared by hash.
class LaterOutputs {
 public:
  LaterOutputs(const Entries& list, const HistoryFormat& f) : list_(list), f_(f) {}

  // The hash of the text of the output answering call `id`; none when no output does.
  std::optional<util::Hash128> textHash(std::string_view id) {
    if (!indexed_) index();
    auto it = at_.find(id);
    if (it == at_.end()) return std::nullopt;
    if (it->second.hash) return it->second.hash;
    slots_.clear();
    f_.outputs(*list_[it->second.entry], slots_);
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
      f_.outputs(*list_[j], slots_);
      // Ids are copied: the walk rewrites entries, which may move their members.
      for (const OutputSlot& slot : slots_)
        at_.insert_or_assign(std::string(slot.id), Where{j, {}});
    }
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Entries& list_;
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

// A later call with the same key printed the same text (after masking).
bool duplicate(const OutputSlot& slot, const CallTable& calls, LaterOutputs& later, Scratch& x) {
  if (!calls.superseded(slot.id)) return false;
  const std::optional<util::Hash128> laterText = later.textHash(calls.winnerOf(slot.id));
  return laterText && *laterText == util::hash128({slotText(slot, x.text)});
}

// Outputs shorter than this are never cleared: the stub would save nothing.
constexpr size_t kClearMinBytes = 600;
// The arguments a stub quotes, at most.
constexpr size_t kStubArgumentBytes = 120;

// One output's change in the candidate cut.
struct SlotChange {
  OutputSlot slot;
  size_t index = 0;                  // of the slot among its entry's outputs
  std::string text;                  // the new text
  std::vector<std::string> archive;  // texts to archive first
  tStats tally;
  bool terminal = false;  // cleared or a duplicate marker: nothing more can be cut
};

// What the rules would do to one stale entry now, and what goes out without a cut.
struct EntryPlan {
  util::Hash128 received{};                        // the entry as received, masked
  std::shared_ptr<const ForwardedEntry> previous;  // what went out for it last time
  std::vector<SlotChange> changes;
  int64_t reasoning = 0;     // estimated tokens reasoning stripping takes off
  int64_t removedBytes = 0;  // the cut's saving on this entry, against no cut
  bool cut = false;          // the cut changes this entry
};

bool excluded(std::string_view tool, const Settings& s) {
  for (const std::string& t : s.clearExcludeTools)
    if (t == tool) return true;
  return false;
}

// The candidate decision for one output of a stale entry; none when it stays.
std::optional<SlotChange> changeOf(const OutputSlot& slot, size_t index, const HistoryFormat& f,
                                   const CallTable& calls, const Settings& s, bool clear,
                                   LaterOutputs& later, Scratch& x) {
  const bool dup = duplicate(slot, calls, later, x);
  const std::string_view text = slotText(slot, x.text);
  const KeyRef* key = calls.keyOf(slot.id);
  const std::string_view tool = key ? key->head : std::string_view();
  const std::string_view args = key ? key->rest : std::string_view();
  if (!dup && clear && s.pruneArchive && text.size() >= kClearMinBytes && !excluded(tool, s) &&
      text.find(digest::kMarkerPrefix) == std::string_view::npos) {
    tStats tally;
    tally.Pruned = 1;
    return SlotChange{.slot = slot,
                      .index = index,
                      .text = clearedStub(text.size(), store::archiveId(text), tool, args),
                      .archive = {std::string(text)},
                      .tally = tally,
                      .terminal = true};
  }
  OutputDecision d = pruneOutputMemo(caseOf(slot, f, calls, s, dup, x), s);
  if (!d.text) return std::nullopt;
  return SlotChange{.slot = slot,
                    .index = index,
                    .text = std::move(*d.text),
                    .archive = std::move(d.archive),
                    .tally = d.tally,
                    .terminal = dup};
}

// Estimated bytes a change takes off its text.
int64_t bytesOff(const SlotChange& c, Scratch& x) {
  return static_cast<int64_t>(slotText(c.slot, x.text).size()) -
         static_cast<int64_t>(c.text.size());
}

// Makes the plan's changes on e, the entry they were planned on or a copy of it
// (the slots are found again in e); what they did.
tStats applyPlan(json::Value& e, EntryPlan& plan, const HistoryFormat& f, const Settings& s,
                 const ArchiveSink& archive, Scratch& x) {
  tStats t;
  x.slots.clear();
  f.outputs(e, x.slots);
  for (SlotChange& c : plan.changes) {
    for (const std::string& text : c.archive) archive(text);
    t += c.tally;
    setSlotText(x.slots[c.index], std::move(c.text));
  }
  if (s.stripReasoning) t.Reasoning += f.stripReasoning(e);
  return t;
}

// known: per entry, its remembered form (whose length is known), or none.
size_t staleEndOfEntries(const Entries& list, const HistoryFormat& f, const Settings& s,
                         const std::vector<std::shared_ptr<const ReceivedEntry>>* known = nullptr) {
  std::optional<size_t> lastUser;
  for (size_t j = list.size(); j-- > 0;) {
    if (f.isUserTurn(*list[j])) {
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
      [&](size_t j) {
        const ReceivedEntry* k = known ? (*known)[j].get() : nullptr;
        return static_cast<int64_t>((k ? k->bytes.size() : json::compactSize(*list[j])) / 4);
      },
      [&](size_t j) { return f.startsGroup(*list[j], *list[j - 1]); });
  return std::max(end, std::min(runCut, staleEnd(list.size(), s.keepRecent, std::nullopt)));
}

size_t clearEndOfEntries(const Entries& list, const HistoryFormat& f, const Settings& s) {
  if (s.clearKeepTokens < 0 || !s.pruneArchive) return 0;
  std::vector<OutputSlot> slots;
  std::string scratch;
  int64_t tokens = 0, outputs = 0;
  for (size_t j = list.size(); j-- > 0;) {
    if (tokens >= s.clearKeepTokens && outputs >= s.clearKeepCalls) return j + 1;
    slots.clear();
    f.outputs(*list[j], slots);
    for (const OutputSlot& slot : slots) {
      tokens += static_cast<int64_t>(slotText(slot, scratch).size() / 4);
      ++outputs;
    }
  }
  return 0;
}

}  // namespace

size_t staleEndOf(const json::Array& list, const HistoryFormat& f, const Settings& s) {
  return staleEndOfEntries(pointersTo(const_cast<json::Array&>(list)), f, s);
}

size_t clearEndOf(json::Array& list, const HistoryFormat& f, const Settings& s) {
  return clearEndOfEntries(pointersTo(list), f, s);
}

std::string clearedStub(size_t chars, std::string_view archiveId, std::string_view tool,
                        std::string_view arguments) {
  std::string call(tool.empty() ? std::string_view("a tool call") : tool);
  if (!arguments.empty()) {
    const bool longer = arguments.size() > kStubArgumentBytes;
    call += ' ';
    call.append(dropInvalidUTF8(arguments.substr(0, kStubArgumentBytes)));
    if (longer) call += "\u2026";
  }
  return fmt::format(
      "[KEVO: old tool output cleared, was {} chars id={} \u2014 from {}; run the "
      "call again if it is needed]",
      chars, archiveId, call);
}

tStats walkView(HistoryView& view, const HistoryFormat& f, const Settings& s,
                const ArchiveSink& archive, Remembered* memory) {
  Entries& list = view.entries;
  const size_t n = list.size();
  view.known.resize(n);
  view.sent.assign(n, EntryOutcome{});
  view.redacted.assign(n, 0);
  tStats t;
  // Masking comes first and covers every entry, so digests, cuts, archived texts and
  // the memory's hashes only ever see masked text. A known entry was masked when it
  // was first seen.
  for (size_t j = 0; j < n; ++j) {
    if (view.known[j])
      view.redacted[j] = view.known[j]->redacted;
    else if (s.redactSecrets)
      view.redacted[j] = f.mask(*list[j]);
    t.Redacted += view.redacted[j];
  }
  const uint64_t rules = memory ? rulesKey(s) : 0;
  if (memory) {
    // The received history entry by entry, for the memory's lookups and for what the
    // client's next body will share with this one.
    memory->next.rulesKey = rules;
    memory->next.received.reserve(n);
    memory->next.receivedTokens.reserve(n);
    view.hashed.resize(n);
    int64_t tokens = 0;
    for (size_t j = 0; j < n; ++j) {
      const ReceivedEntry* k = view.known[j].get();
      const json::HashedSize h =
          k ? json::HashedSize{k->hash, k->hashedBytes} : json::hashWithSize(*list[j]);
      view.hashed[j] = h;
      memory->next.received.push_back(h.hash);
      tokens += static_cast<int64_t>(h.bytes / 4);
      memory->next.receivedTokens.push_back(tokens);
    }
  }
  if (static_cast<int64_t>(n) <= s.keepRecent + 1) return t;

  const ForwardMemory* previous = memory && memory->previous && memory->previous->rulesKey == rules
                                      ? memory->previous
                                      : nullptr;
  const size_t end = staleEndOfEntries(list, f, s, &view.known);
  const size_t clearEnd = std::min(end, clearEndOfEntries(list, f, s));
  const CallTable calls = callsOf(list, f);
  LaterOutputs later(list, f);
  Scratch x;

  // What the rules would do now, entry by entry, beside what went out last time. A
  // rewrite made before is only ever replaced by a further one (a clearing, a
  // duplicate marker): what was pruned never comes back.
  std::vector<EntryPlan> plans(end);
  std::optional<size_t> firstCut;
  int64_t removedBytes = 0;
  for (size_t j = 0; j < end; ++j) {
    EntryPlan& p = plans[j];
    json::Value& e = *list[j];
    if (memory) {
      p.received = memory->next.received[j];
      if (previous) {
        auto it = previous->entries.find(p.received);
        if (it != previous->entries.end()) p.previous = it->second;
      }
    }
    if (p.previous && p.previous->final) continue;
    x.slots.clear();
    f.outputs(e, x.slots);
    for (size_t i = 0; i < x.slots.size(); ++i)
      if (auto c = changeOf(x.slots[i], i, f, calls, s, j < clearEnd, later, x))
        p.changes.push_back(std::move(*c));
    p.reasoning = s.stripReasoning ? f.reasoningTokens(e) : 0;
    if (p.changes.empty() && p.reasoning == 0) continue;
    int64_t off = 4 * p.reasoning;
    for (const SlotChange& c : p.changes) off += bytesOff(c, x);
    if (p.previous) {
      // Only a change the last rewrite did not make counts: more outputs made final.
      const int64_t size = view.known[j]
                               ? static_cast<int64_t>(view.known[j]->bytes.size())
                               : static_cast<int64_t>(json::compactSize(e, memoStringSize));
      const int64_t now = size - off;
      off = static_cast<int64_t>(p.previous->size) - now;
      const bool further = std::any_of(p.changes.begin(), p.changes.end(),
                                       [](const SlotChange& c) { return c.terminal; });
      if (!further || off <= 0) continue;
    }
    p.cut = true;
    p.removedBytes = off;
    removedBytes += off;
    if (!firstCut) firstCut = j;
  }

  bool cut = true;
  if (memory && firstCut) {
    int64_t after = 2;  // the list's brackets
    for (size_t j = *firstCut; j < n; ++j) {
      const bool remembered = j < end && plans[j].previous;
      const size_t size = remembered      ? plans[j].previous->size
                          : view.known[j] ? view.known[j]->bytes.size()
                                          : json::compactSize(*list[j], memoStringSize);
      after += 1 + static_cast<int64_t>(size);
    }
    after -= removedBytes;
    memory->cutPending = true;
    memory->estimate = {removedBytes / 4, std::max<int64_t>(after, 0) / 4};
    cut = !memory->governor || memory->governor(memory->estimate);
    memory->cutMade = cut;
  }

  for (size_t j = 0; j < end; ++j) {
    EntryPlan& p = plans[j];
    if (p.cut && cut) {
      bool final = !p.changes.empty();
      for (const SlotChange& c : p.changes) final = final && c.terminal;
      if (view.known[j]) {
        list[j] = &view.owned.emplace_back(view.known[j]->masked);
      } else if (j < view.keepMasked.size() && view.keepMasked[j]) {
        view.maskedCopies.emplace(j, *list[j]);
      }
      const tStats own = applyPlan(*list[j], p, f, s, archive, x);
      t += own;
      view.sent[j].sent = Sent::rewritten;
      if (memory) {
        std::string bytes = json::writeCompact(*list[j]);
        const size_t size = bytes.size();
        memory->next.entries.insert_or_assign(
            p.received, std::make_shared<const ForwardedEntry>(
                            ForwardedEntry{*list[j], size, own, final, std::move(bytes)}));
      }
    } else if (p.previous) {
      t += p.previous->tally;
      view.sent[j] = {Sent::remembered, p.previous};
      memory->next.entries.insert_or_assign(p.received, p.previous);
    }
  }
  return t;
}

tStats walkHistory(json::Array& list, const HistoryFormat& f, const Settings& s,
                   const ArchiveSink& archive, Remembered* memory) {
  HistoryView view;
  view.entries = pointersTo(list);
  const tStats t = walkView(view, f, s, archive, memory);
  for (size_t j = 0; j < list.size(); ++j)
    if (view.sent[j].sent == Sent::remembered) list[j] = view.sent[j].remembered->value;
  return t;
}

void archiveToStore(std::string_view text) {
  store::archivePut(text);
}

tStats transformMessages(json::Array& messages, const Settings& s, Remembered* memory) {
  return walkHistory(messages, chatFormat(), s, archiveToStore, memory);
}

tStats transformAnthropicMessages(json::Array& messages, const Settings& s, Remembered* memory) {
  return walkHistory(messages, anthropicFormat(), s, archiveToStore, memory);
}

tStats transformResponsesItems(json::Array& items, const Settings& s, Remembered* memory) {
  return walkHistory(items, responsesFormat(), s, archiveToStore, memory);
}

}  // namespace kevo::transform
