#pragma once
// What the upstream reported of its prompt cache on its last reply: read once per
// request by the handler and handed to the stages that follow it.

#include <cstdint>

namespace kevo::transform {

// Replies of this many prompt tokens or fewer say nothing about caching: providers
// cache only longer prompts.
inline constexpr int64_t kCacheSignalMinPrompt = 2048;

struct PromptCacheFigures {
  int64_t prompt = 0;  // prompt tokens of the last reply
  int64_t cached = 0;  // of which read from the provider's cache

  // The upstream caches prompts: its last reply of some size read any of them from
  // the cache. Not a share of the prompt: a batch of pruning that just completed
  // rewrites much of it, and a provider that caches at all keeps reporting some.
  bool caching() const { return prompt > kCacheSignalMinPrompt && cached > 0; }
  bool operator==(const PromptCacheFigures&) const = default;
};

}  // namespace kevo::transform
