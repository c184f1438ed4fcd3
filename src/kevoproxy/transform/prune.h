#pragma once
// The pruning rules for one stale tool output (duplicate, digest, errored,
// oversized), their markers, and the cut points the history walk (walk.h) uses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kevoproxy/config/settings.h"

namespace kevo::transform {

// The tally of one pruning pass.
struct tStats {
  int64_t Deduped = 0;    // tool outputs replaced as duplicates
  int64_t Purged = 0;     // errored tool outputs truncated
  int64_t Pruned = 0;     // oversized tool outputs cut to head and tail
  int64_t Reasoning = 0;  // reasoning members removed
  int64_t Filtered = 0;   // tool outputs replaced by a digest
  int64_t Redacted = 0;   // fields in which a secret was masked

  bool any() const { return Deduped || Purged || Pruned || Reasoning || Filtered || Redacted; }
  tStats& operator+=(const tStats& o) {
    Deduped += o.Deduped;
    Purged += o.Purged;
    Pruned += o.Pruned;
    Reasoning += o.Reasoning;
    Filtered += o.Filtered;
    Redacted += o.Redacted;
    return *this;
  }
  bool operator==(const tStats&) const = default;
};

// The "[KEVO:" marker family: a model seeing one knows it reads a shortened copy.
inline constexpr std::string_view kDuplicateMarker =
    "[KEVO: duplicate tool output pruned; identical later call kept]";
inline constexpr std::string_view kErroredMarker = " \u2026[KEVO: errored tool output truncated]";
// Errored outputs keep this many leading bytes.
inline constexpr size_t kErroredKeepBytes = 200;
// looksErrish only reads this many trailing bytes: errors show at the end.
inline constexpr size_t kErrishWindowBytes = 1500;

// Tool name, one NUL, the arguments text exactly as sent.
std::string callKey(std::string_view name, std::string_view arguments);

// One stale tool output, whatever its wire format.
struct OutputCase {
  // The call key of the call the output answers; none when no call carries its id
  // (or when no rule needs it: only the digest rule reads it).
  std::optional<std::string_view> key{};
  bool duplicate = false;   // a later call with the same key exists
  std::string_view text{};  // the output's text (empty when it has none)
  bool errorFlag = false;   // the client marked the output as failed
  // Empty texts and texts already holding a marker are left alone after the
  // duplicate test (the Anthropic and Responses walks; chat still cuts them).
  bool leaveMarked = false;
};

// What the rules decided for one output.
struct OutputDecision {
  std::optional<std::string> text;   // the new text; none when the output stays
  tStats tally;                      // Deduped, Filtered, Purged and Pruned only
  std::vector<std::string> archive;  // texts to archive first, in order
};

// The pruning rules for one tool output: duplicate, digest, errored, oversized.
// Pure: the caller writes the archive entries (store::archivePut) when it keeps
// the decision; a marker naming an archive id names the id of the entry listed.
OutputDecision pruneOutput(const OutputCase& c, const Settings& s);

// The first index of a list of n entries that is no longer stale: entries before it
// may be pruned. A stale entry has more than keepRecent entries after it and does
// not come after the last user turn, at lastUser (the agent's current run stays
// whole).
size_t staleEnd(size_t n, int64_t keepRecent, std::optional<size_t> lastUser);

// Where the newest keepTokens of a run [runStart, n) begin: entries before the
// result are old enough to prune. tokensOf(j) is entry j's estimate; the cut moves
// back to an entry for which startsGroup(j) holds, so a call is never pruned apart
// from its results. runStart itself when keepTokens is 0 or less.
size_t runKeepStart(size_t runStart, size_t n, int64_t keepTokens,
                    const std::function<int64_t(size_t)>& tokensOf,
                    const std::function<bool(size_t)>& startsGroup);

// The pruned-output marker for `text`: a header naming its byte length (and its
// archive id when `archive` is on: the full text is archived first), then the
// first and last `headTail` bytes (half the text each when shorter than twice that).
std::string prunedContent(std::string_view text, int64_t headTail, bool archive);

// The same marker without writing the archive: `archiveId` (empty for none) is the
// id the marker names.
std::string prunedMarker(std::string_view text, int64_t headTail, std::string_view archiveId);

// True when the last 1500 bytes of `text`, lower-cased, look like a failed command
// or call. The pattern is compiled once at start-up.
bool looksErrish(std::string_view text);

// `s` with every byte sequence that is not valid UTF-8 removed.
std::string dropInvalidUTF8(std::string_view s);

}  // namespace kevo::transform
