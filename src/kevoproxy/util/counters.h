#pragma once
// The process-wide counters: start at 0, only ever added to, never reset; and the
// few gauges that go up and down with what is open. All atomics: they are touched
// on the request path, which takes no lock for them.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kevo {

// The API formats whose replies report token usage, in this order wherever they
// index an array: chat completions, Anthropic messages, Responses.
inline constexpr size_t kTokenFormats = 3;
inline constexpr std::array<const char*, kTokenFormats> kTokenFormatNames = {"chat", "anthropic",
                                                                             "responses"};

// The token usage one format's replies reported.
struct TokenCounters {
  std::atomic<int64_t> input{0};  // prompt tokens, those read from or written to the cache included
  std::atomic<int64_t> cached{0};       // prompt tokens read from the provider's cache
  std::atomic<int64_t> cache_write{0};  // prompt tokens written to it (Anthropic)
  std::atomic<int64_t> output{0};       // completion tokens, reasoning included
  std::atomic<int64_t> reasoning{0};    // the reasoning part of output, where reported
};

struct Counters {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> saved_est_tokens{0};
  std::atomic<int64_t> compressions{0};
  std::atomic<int64_t> zaft_filtered{0};
  std::atomic<int64_t> redacted{0};
  std::atomic<int64_t> cache_hits{0};  // replies replayed: stored ones and those of a leader
  // Every format together: input + output, input, cached.
  std::atomic<int64_t> total_tokens{0};
  std::atomic<int64_t> prompt_tokens{0};
  std::atomic<int64_t> cached_tokens{0};
  std::array<TokenCounters, kTokenFormats> tokens;
  // Internal, not part of the statistics snapshot: request stages that failed and
  // forwarded what they received.
  std::atomic<int64_t> stage_failures{0};
  // Connections ended by a failure of the proxy's own (an exception out of a
  // read, write, parse or stage). Not part of the statistics snapshot.
  std::atomic<int64_t> connection_failures{0};
  // Response cache lookups: a stored reply found, none found (the request led
  // its flight), an identical request in flight waited for.
  std::atomic<int64_t> cache_stored_hits{0};
  std::atomic<int64_t> cache_misses{0};
  std::atomic<int64_t> cache_coalesced{0};
  std::atomic<int64_t> summary_failures{0};  // summarizer calls that failed or were rejected
  // Fed by the cost meter through addEstimatedCostSaved.
  std::atomic<double> estimated_cost_saved{0};

  // Gauges.
  std::atomic<int64_t> open_client_connections{0};
  std::atomic<int64_t> open_upstream_connections{0};
  std::atomic<int64_t> live_streams{0};  // event-stream replies being relayed
};

// The one instance of the process.
Counters& counters();

// The hook of the cost meter: adds what a request saved against sending its
// original prompt, in the currency of the meter's prices.
void addEstimatedCostSaved(double amount);

// Adds one to a gauge now and takes it away again when it goes out of scope.
class GaugeHold {
 public:
  explicit GaugeHold(std::atomic<int64_t>& g) : g_(&g) {
    g_->fetch_add(1, std::memory_order_relaxed);
  }
  ~GaugeHold() { g_->fetch_sub(1, std::memory_order_relaxed); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  std::atomic<int64_t>* g_;
};

}  // namespace kevo
