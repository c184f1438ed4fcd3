#pragma once
// The one history walk: masking, the stale end, the older part of a long run, the
// call tables, the per-output rule, clearing of old outputs and reasoning, over any
// of the three wire formats (formats.h). Pure: the texts to archive go to the
// caller's sink, in the order the marker ids name them.
//
// With a conversation's memory the walk forwards every entry it rewrote before as
// the same bytes, and makes the changes the rules would make now (a cut) only when
// the governor says the cut pays.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/hash.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/formats.h"
#include "kevoproxy/transform/forward_memory.h"
#include "kevoproxy/transform/prune.h"

namespace kevo::transform {

// Receives each text to archive as soon as the walk has decided on it, so a large
// conversation never holds all its pruned originals at once.
using ArchiveSink = std::function<void(std::string_view text)>;

// Says whether a cut is made now.
using CutGovernor = std::function<bool(const CutEstimate&)>;

// A conversation's memory for one walk.
struct Remembered {
  const ForwardMemory* previous = nullptr;  // what its last request forwarded; none: cold
  CutGovernor governor;                     // none: every cut is made
  // Filled by the walk:
  ForwardMemory next{};     // what this request forwards
  bool cutPending = false;  // the rules would change something now
  bool cutMade = false;     // and the change was made
  CutEstimate estimate{};   // of the pending cut
};

// Prunes `list` in place and returns the tally. Without memory every change the
// rules call for is made at once.
tStats walkHistory(json::Array& list, const HistoryFormat& f, const Settings& s,
                   const ArchiveSink& archive, Remembered* memory = nullptr);

// How the walk forwards one entry.
enum class Sent : uint8_t {
  asReceived,  // its tree as received, masked
  remembered,  // what the conversation's last request forwarded for it
  rewritten,   // its tree, rewritten now
};

struct EntryOutcome {
  Sent sent = Sent::asReceived;
  std::shared_ptr<const ForwardedEntry> remembered;  // with Sent::remembered
};

// The history as a walk over pointers sees it. An entry parsed from this body is
// masked by the walk and rewritten in place; one taken from the conversation's
// memory (known) is already masked, shared with other requests and never changed:
// the walk rewrites a copy of it, kept in `owned`, and points the entry there.
// walkHistory applies what it finds to its list; a caller of walkView writes the
// entries out itself, one by one.
struct HistoryView {
  std::vector<json::Value*> entries;
  std::vector<std::shared_ptr<const ReceivedEntry>> known;  // per entry; null: parsed now
  // Per entry (none: no entry): keep, in maskedCopies, its masked tree when the
  // walk rewrites it.
  std::vector<bool> keepMasked;
  // Filled by the walk, per entry:
  std::vector<EntryOutcome> sent;
  std::vector<int64_t> redacted;         // fields masking changed
  std::vector<json::HashedSize> hashed;  // with memory: the masked tree's hash and length
  std::deque<json::Value> owned;         // rewritten copies of known entries
  std::unordered_map<size_t, json::Value> maskedCopies;
};

tStats walkView(HistoryView& view, const HistoryFormat& f, const Settings& s,
                const ArchiveSink& archive, Remembered* memory = nullptr);

// Where the outputs too old to keep end: outputs of entries before the result are
// cleared (a stub naming the archive id). The window kept holds the newest
// clearKeepTokens estimated tokens of outputs and at least clearKeepCalls outputs;
// 0 when clearing is off.
size_t clearEndOf(json::Array& list, const HistoryFormat& f, const Settings& s);

// The stub that stands for a cleared output.
std::string clearedStub(size_t chars, std::string_view archiveId, std::string_view tool,
                        std::string_view arguments);

// The first index of `list` that is no longer stale: entries before it may be
// pruned. A stale entry has more than keepRecent entries after it and does not come
// after the last user turn, except the part of the current run older than its newest
// pruneRunKeepTokens.
size_t staleEndOf(const json::Array& list, const HistoryFormat& f, const Settings& s);

// Writes every text to the archive (store::archivePut).
void archiveToStore(std::string_view text);

// The walk of each format with the archive as its sink.
tStats transformMessages(json::Array& messages, const Settings& s, Remembered* memory = nullptr);
tStats transformAnthropicMessages(json::Array& messages, const Settings& s,
                                  Remembered* memory = nullptr);
tStats transformResponsesItems(json::Array& items, const Settings& s, Remembered* memory = nullptr);

}  // namespace kevo::transform
