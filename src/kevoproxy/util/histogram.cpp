#include "kevoproxy/util/histogram.h"

#include <algorithm>

namespace kevo {

void Histogram::observe(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  const double seconds = static_cast<double>(ns) / 1e9;
  // A bound is inclusive: a value equal to it falls in its bucket.
  const auto at = std::lower_bound(kSecondsBuckets.begin(), kSecondsBuckets.end(), seconds);
  perBucket_[static_cast<size_t>(at - kSecondsBuckets.begin())].fetch_add(
      1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Counts Histogram::counts() const {
  Counts c;
  for (size_t i = 0; i < perBucket_.size(); ++i)
    c.perBucket[i] = perBucket_[i].load(std::memory_order_relaxed);
  c.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return c;
}

}  // namespace kevo
