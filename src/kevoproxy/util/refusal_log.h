#pragma once
// Refused requests in the log: one line per place and client address per
// minute, so that a client retrying without the right token shows up at once
// without flooding the log. The line names the place, the peer and the reason,
// never a presented credential.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kevo {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{60};

  // At most `capacity` addresses are remembered; past it the stale ones are
  // forgotten, and while every one is fresh a new address gets no line.
  explicit RefusalLog(size_t capacity = 1024) : capacity_(capacity) {}

  // True when `key` had no line within the period before `now`; then it counts
  // as logged at `now`.
  bool due(const std::string& key, Clock::time_point now);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

// Logs "<place> refused a request from <peer>: <reason>" when due.
void logRefused(std::string_view place, std::string_view peer, std::string_view reason);

}  // namespace kevo
