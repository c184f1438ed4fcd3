#pragma once
// Per-conversation compression state and the process-wide table of it.
//
// A conversation is recognised by its fingerprint (transform/fingerprint.h), the
// model and the upstream, so one conversation sent to two models or upstreams
// keeps two independent summaries. States live only in memory and expire after
// an hour without use; expiry runs inside requests, at most every 5 minutes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kevo::compress {

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;

// An idle state lives this long (seconds) ...
inline constexpr int64_t kIdleLifetime = 3600;
// ... and the table is swept at most this often (seconds).
inline constexpr int64_t kSweepInterval = 300;

// One conversation. mu guards every field except lastUsed, which the sweep reads
// without it. mu is never held across the summarizer call: running marks it.
struct sessionState {
  std::mutex mu;
  std::string sumText;     // current summary; empty when none
  int64_t sumLen = 0;      // leading messages the summary replaces; 0 when none
  std::string prefixHash;  // hashPrefix of those messages when the summary was made
  TimePoint retryAt{};     // no attempt before this; zero when none is pending
  bool running = false;    // a summarizer call is in flight
  // A summary made off the request path (the provider caches prompts), waiting for
  // a request at which the governor lets it in; pendingLen 0 when none.
  std::string pendingText;
  int64_t pendingLen = 0;
  std::string pendingHash;
  std::atomic<int64_t> lastUsed{0};  // Unix seconds of the last request touching it
};

// fingerprint, NUL, model, NUL, upstream host (with port) and base path.
std::string sessionKey(std::string_view fingerprint, std::string_view model,
                       std::string_view upstreamHost, std::string_view upstreamBasePath);

// Thread-safe. The table owns the states; a request holds its state through the
// shared pointer, so a state swept meanwhile stays valid for that request.
class SessionTable {
 public:
  // The state of key, created empty when absent (one insert-if-absent).
  std::shared_ptr<sessionState> lookup(const std::string& key);
  // True for exactly one caller per sweep interval.
  bool sweepDue(int64_t nowUnix);
  // Removes every state last used more than an hour before now. Takes no state's mu.
  void sweepSessions(int64_t nowUnix);
  size_t size() const;

 private:
  mutable std::mutex mu_;  // held only for table operations
  std::unordered_map<std::string, std::shared_ptr<sessionState>> states_;
  std::atomic<int64_t> lastSweep_{0};
};

// The process's table.
SessionTable& sessions();

}  // namespace kevo::compress
