/*
 * Estimates the size of a conversation's forward memory, measures the history two memories share,
 * and derives the keys that remembered entries are kept under. The rules key folds settings into
 * one number; the reuse key hashes that number with the wire format, so a changed setting carries
 * into both.
 */
#include "kevoproxy/transform/forward_memory.h"

#include <algorithm>

namespace kevo::transform {

size_t ForwardMemory::bytes() const {
  // Per entry: its node, its hash and record, its tree (about twice its compact
  // length in nodes and texts) and its compact bytes.
  size_t n = sizeof(ForwardMemory) + entries.bucket_count() * sizeof(void*);
  // An entry shared between memories is counted in full by each; mapped pointers must not be null.
  for (const auto& [hash, e] : entries)
    n += sizeof(hash) + sizeof(ForwardedEntry) + 4 * sizeof(void*) + 2 * e->size + e->bytes.size();
  n += received.capacity() * sizeof(util::Hash128) + receivedTokens.capacity() * sizeof(int64_t);
  // The same for entries as received: tree, bytes, record.
  n +=
      receivedByRaw.bucket_count() * sizeof(void*) + rawReceived.capacity() * sizeof(util::Hash128);
  for (const auto& [hash, e] : receivedByRaw)
    n += sizeof(hash) + sizeof(ReceivedEntry) + 4 * sizeof(void*) + 3 * e->bytes.size();
  return n;
}

int64_t sharedPrefixTokens(const ForwardMemory& before, const ForwardMemory& now) {
  const size_t n = std::min(before.received.size(), now.received.size());
  size_t j = 0;
  while (j < n && before.received[j] == now.received[j]) ++j;
  // Totals are cumulative: with 10, 25, 40 and two shared entries, j is 2 and the result 25.
  return j == 0 || j > now.receivedTokens.size() ? 0 : now.receivedTokens[j - 1];
}

uint64_t rulesKey(const Settings& s) {
  const util::IntPart parts[] = {
      util::IntPart(s.maxToolChars),    util::IntPart(s.headTail),
      util::IntPart(s.stripReasoning),  util::IntPart(s.filterToolOutput),
      util::IntPart(s.redactSecrets),   util::IntPart(s.pruneArchive),
      util::IntPart(s.clearKeepTokens), util::IntPart(s.clearKeepCalls),
      util::IntPart(s.keepRecent),      util::IntPart(s.pruneRunKeepTokens),
  };
  util::Hash128 h{};
  for (const util::IntPart& p : parts) {
    // Hashing in the previous low half makes position count, so values swapped between two
    // settings change the key.
    const util::Hash128 next =
        util::hash128({util::IntPart(static_cast<int64_t>(h.lo)).view(), p.view()});
    h = next;
  }
  std::string tools;
  // The NUL keeps "ab", "c" apart from "a", "bc"; list order counts too.
  for (const std::string& t : s.clearExcludeTools) tools.append(t).push_back('\0');
  return util::hash128({util::IntPart(static_cast<int64_t>(h.lo)).view(), tools}).lo;
}

}  // namespace kevo::transform

namespace kevo::transform {

uint64_t reuseKeyOf(const Settings& s, std::string_view format) {
  const util::IntPart rules(static_cast<int64_t>(rulesKey(s)));
  return util::hash128({rules.view(), format}).lo;
}

// Hashes the bytes unparsed, so the same JSON spaced differently is another entry.
util::Hash128 rawEntryHash(std::string_view bytes) {
  return util::hash128({bytes});
}

}  // namespace kevo::transform
