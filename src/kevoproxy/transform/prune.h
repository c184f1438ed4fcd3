#pragma once
// Chat history pruning: shrinks the older part of a "messages" conversation
// (duplicates, digests, errored and oversized tool outputs, old reasoning) after
// masking secrets everywhere.

#include <cstdint>
#include <string>
#include <string_view>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"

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

// Prunes `messages` in place and returns what it did. Never fails: members of an
// unexpected kind read as empty.
tStats transformMessages(json::Array& messages, const Settings& s);

// The pruned-output marker for `text`: a header naming its byte length (and its
// archive id when `archive` is on: the full text is archived first), then the
// first and last `headTail` bytes (half the text each when shorter than twice that).
std::string prunedContent(std::string_view text, int64_t headTail, bool archive);

// True when the last 1500 bytes of `text`, lower-cased, look like a failed command
// or call. The pattern is compiled once at start-up.
bool looksErrish(std::string_view text);

// `s` with every byte sequence that is not valid UTF-8 removed.
std::string dropInvalidUTF8(std::string_view s);

}  // namespace kevo::transform
