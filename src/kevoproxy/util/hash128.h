#pragma once
// A fast 128-bit hash (XXH3-128) for memo keys: not for security, for telling
// texts apart. Seeded once per process (or once per group of instances that share
// a store).

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kevo::util {

struct Hash128 {
  uint64_t lo = 0, hi = 0;
  bool operator==(const Hash128&) const = default;
};

// The hash of the parts in order, each prefixed by its length, so ("ab", "c") and
// ("a", "bc") differ.
Hash128 hash128(std::initializer_list<std::string_view> parts);

// Replaces the process's seed; before the first hash that is kept (start-up), as
// hashes made under the old seed no longer match.
void setHashSeed(uint64_t seed);

// An integer as a part: its 8 bytes.
class IntPart {
 public:
  explicit IntPart(int64_t v) {
    for (int i = 0; i < 8; ++i) b_[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  }
  std::string_view view() const { return {b_, sizeof b_}; }

 private:
  char b_[8];
};

}  // namespace kevo::util
