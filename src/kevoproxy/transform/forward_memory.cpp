#include "kevoproxy/transform/forward_memory.h"

#include <algorithm>

namespace kevo::transform {

size_t ForwardMemory::bytes() const {
  // Per entry: its node, its hash and record, and its tree (about twice its
  // compact length in nodes and texts).
  size_t n = sizeof(ForwardMemory) + entries.bucket_count() * sizeof(void*);
  for (const auto& [hash, e] : entries)
    n += sizeof(hash) + sizeof(ForwardedEntry) + 4 * sizeof(void*) + 2 * e->size;
  n += received.capacity() * sizeof(util::Hash128) + receivedTokens.capacity() * sizeof(int64_t);
  return n;
}

int64_t sharedPrefixTokens(const ForwardMemory& before, const ForwardMemory& now) {
  const size_t n = std::min(before.received.size(), now.received.size());
  size_t j = 0;
  while (j < n && before.received[j] == now.received[j]) ++j;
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
    const util::Hash128 next =
        util::hash128({util::IntPart(static_cast<int64_t>(h.lo)).view(), p.view()});
    h = next;
  }
  std::string tools;
  for (const std::string& t : s.clearExcludeTools) tools.append(t).push_back('\0');
  return util::hash128({util::IntPart(static_cast<int64_t>(h.lo)).view(), tools}).lo;
}

}  // namespace kevo::transform
