#include "kevoproxy/transform/forward_memory.h"

namespace kevo::transform {

size_t ForwardMemory::bytes() const {
  // Per entry: its node, its hash and record, and the bytes it holds.
  size_t n = sizeof(ForwardMemory) + entries.bucket_count() * sizeof(void*);
  for (const auto& [hash, e] : entries)
    n += sizeof(hash) + sizeof(e) + 2 * sizeof(void*) + e.bytes.capacity();
  return n;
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
