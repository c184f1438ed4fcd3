#include "kevoproxy/util/hash128.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__)
// The library's run-time choice of AVX-512, AVX2 or SSE2 for the long inputs.
#include <xxh_x86dispatch.h>
#endif

#include <atomic>
#include <random>

namespace kevo::util {
namespace {

// A per-process seed: inputs crafted to collide under a known seed do not collide
// here. Instances that share a store share one seed (setHashSeed), so that the
// hashes they keep there mean the same to each.
std::atomic<uint64_t>& processSeed() {
  static std::atomic<uint64_t> seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

Hash128 hash128(std::initializer_list<std::string_view> parts) {
  XXH3_state_t st;
  XXH3_INITSTATE(&st);
  XXH3_128bits_reset_withSeed(&st, processSeed().load(std::memory_order_relaxed));
  for (std::string_view p : parts) {
    const uint64_t n = p.size();
    XXH3_128bits_update(&st, &n, sizeof n);
    XXH3_128bits_update(&st, p.data(), p.size());
  }
  const XXH128_hash_t h = XXH3_128bits_digest(&st);
  return {h.low64, h.high64};
}

void setHashSeed(uint64_t seed) {
  processSeed().store(seed, std::memory_order_relaxed);
}

}  // namespace kevo::util
