#pragma once
// A histogram of durations with fixed buckets, recorded with atomics only, so
// that the request path takes no lock to observe. Each thread writes one of a few
// shards of its own cache lines, so that the I/O threads do not pass the same
// lines back and forth on every request; a reading sums them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kevo {

// Upper bounds in seconds, from half a millisecond (the proxy's own added time)
// to two minutes (a long streamed reply).
inline constexpr std::array<double, 17> kSecondsBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

class Histogram {
 public:
  static constexpr size_t kBuckets = kSecondsBuckets.size();

  void observe(std::chrono::nanoseconds d);
  void observe(double seconds) {
    observe(std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)));
  }

  // A copy of the counts: per bucket (the last one past every bound), and the sum.
  struct Counts {
    std::array<uint64_t, kBuckets + 1> perBucket{};
    double sum = 0;
  };
  Counts counts() const;

 private:
  static constexpr size_t kShards = 4;
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, kBuckets + 1> perBucket{};
    // Whole nanoseconds: one fetch_add, where a floating-point sum would take a
    // compare-and-swap loop.
    std::atomic<uint64_t> sumNanos{0};
  };
  std::array<Shard, kShards> shards_{};
};

}  // namespace kevo
