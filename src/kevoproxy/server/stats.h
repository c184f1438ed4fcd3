#pragma once
// The statistics record the control panel shows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kevoproxy/server/routing.h"
#include "kevoproxy/util/counters.h"

namespace kevo::srv {

// One format's token counters.
struct FormatTokens {
  int64_t Input = 0;
  int64_t Cached = 0;
  int64_t CacheWrite = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;
};

struct Stats {
  bool Running = false;
  std::string Addr;  // listen address; empty while stopped
  bool Bypass = false;
  std::optional<std::vector<std::string>> BypassedUps;  // none when the live set is empty
  UpstreamTable Upstreams;  // as configured, passwords included: never log it
  int64_t Requests = 0;
  int64_t SavedEstTok = 0;
  int64_t Compressions = 0;
  int64_t ZAFTFiltered = 0;
  int64_t Redacted = 0;
  int64_t CacheHits = 0;
  int64_t TotalTokens = 0;
  int64_t PromptTokens = 0;
  int64_t CachedTokens = 0;
  double TokensPerSec = 0;
  double DecodeTps = 0;                            // aggregate "(all)" decode speed
  std::array<FormatTokens, kTokenFormats> Tokens;  // chat, anthropic, responses
  double CostSaved = 0;                            // the cost meter's estimate; 0 without one
};

// Fills a record from the live settings, the bypass switches, the counters and
// the rate meters. `running` and `addr` come from the Server, which reads them
// under its own lock before calling, so the server lock and the settings lock
// are never held together. Not a consistent cut: counters may move between loads.
Stats statsSnapshot(bool running, std::string addr);

// The record as compact JSON, keys in field order: running, addr, bypass,
// bypassed_ups (null when none), upstreams, requests, saved_est_tokens,
// compressions, zaft_filtered, redacted, cache_hits, total_tokens, prompt_tokens,
// cached_tokens, tokens_per_sec, decode_tps, tokens (by format name: input,
// cached, cache_write, output, reasoning), cost_saved.
std::string toJSON(const Stats& s);

// A float as JSON in its shortest round-trip form: 0, 12.5, 1e+21.
std::string jsonFloat(double v);

}  // namespace kevo::srv
