#pragma once

#include <cstddef>
#include <cstdint>

namespace kevo::testsupport {

// A small fast generator (xorshift64) for generated test inputs: the same seed
// gives the same sequence on every machine, so a failure replays. The seed must
// not be 0.
struct Rng {
  uint64_t state;

  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Uniform enough in [0, n) for test inputs; n > 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

}  // namespace kevo::testsupport
