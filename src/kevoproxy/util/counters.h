#pragma once
// The process-wide counters: start at 0, only ever added to, never reset.

#include <atomic>
#include <cstdint>

namespace kevo {

struct Counters {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> saved_est_tokens{0};
  std::atomic<int64_t> compressions{0};
  std::atomic<int64_t> zaft_filtered{0};
  std::atomic<int64_t> redacted{0};
  std::atomic<int64_t> cache_hits{0};
  std::atomic<int64_t> total_tokens{0};
  std::atomic<int64_t> prompt_tokens{0};
  std::atomic<int64_t> cached_tokens{0};
  // Internal, not part of the statistics snapshot: request stages that failed and
  // forwarded what they received.
  std::atomic<int64_t> stage_failures{0};
  // Connections ended by a failure of the proxy's own (an exception out of a
  // read, write, parse or stage). Not part of the statistics snapshot.
  std::atomic<int64_t> connection_failures{0};
};

// The one instance of the process.
Counters& counters();

}  // namespace kevo
