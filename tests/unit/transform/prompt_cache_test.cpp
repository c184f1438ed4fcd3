#include "kevoproxy/transform/prompt_cache.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kevo::transform {
namespace {

// Pruning follows any caching on a prompt of some size, even a poor hit rate right
// after a batch rewrote much of the prompt.
TEST(PromptCacheFigures, CachingIsAnyCachedTokensOnMoreThan2048) {
  const struct {
    int64_t prompt, cached;
    bool caching;
  } cases[] = {
      {0, 0, false},      {2048, 2000, false},          {50000, 0, false}, {50000, 1, true},
      {2049, 2049, true}, {INT64_MAX, INT64_MAX, true}, {-1, -1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ((PromptCacheFigures{c.prompt, c.cached}.caching()), c.caching)
        << c.prompt << " " << c.cached;
}

}  // namespace
}  // namespace kevo::transform
