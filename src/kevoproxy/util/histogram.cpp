#include "kevoproxy/util/histogram.h"

#include <algorithm>

namespace kevo {

void Histogram::observe(double seconds) {
  // A bound is inclusive: a value equal to it falls in its bucket.
  const auto at = std::lower_bound(kSecondsBuckets.begin(), kSecondsBuckets.end(), seconds);
  perBucket_[static_cast<size_t>(at - kSecondsBuckets.begin())].fetch_add(
      1, std::memory_order_relaxed);
  sum_.fetch_add(seconds, std::memory_order_relaxed);
}

Histogram::Counts Histogram::counts() const {
  Counts c;
  for (size_t i = 0; i < perBucket_.size(); ++i)
    c.perBucket[i] = perBucket_[i].load(std::memory_order_relaxed);
  c.sum = sum_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace kevo
