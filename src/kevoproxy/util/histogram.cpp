#include "kevoproxy/util/histogram.h"

#include <algorithm>

namespace kevo {
namespace {

// This thread's shard: threads take them in turn as they first observe.
size_t shardOfThisThread(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

void Histogram::observe(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  const double seconds = static_cast<double>(ns) / 1e9;
  // A bound is inclusive: a value equal to it falls in its bucket.
  const auto at = std::lower_bound(kSecondsBuckets.begin(), kSecondsBuckets.end(), seconds);
  Shard& s = shards_[shardOfThisThread(kShards)];
  s.perBucket[static_cast<size_t>(at - kSecondsBuckets.begin())].fetch_add(
      1, std::memory_order_relaxed);
  s.sumNanos.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Counts Histogram::counts() const {
  Counts c;
  uint64_t sumNanos = 0;
  for (const Shard& s : shards_) {
    for (size_t i = 0; i < s.perBucket.size(); ++i)
      c.perBucket[i] += s.perBucket[i].load(std::memory_order_relaxed);
    sumNanos += s.sumNanos.load(std::memory_order_relaxed);
  }
  c.sum = static_cast<double>(sumNanos) / 1e9;
  return c;
}

}  // namespace kevo
