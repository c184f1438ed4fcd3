/*
 * Limits refusal lines through a mutex-guarded table of the time each key was last logged. A
 * suppressed call leaves that time alone, so a client that keeps retrying still gets a line each
 * period.
 */
#include "kevoproxy/util/refusal_log.h"

#include <string>

#include "kevoproxy/util/log.h"

namespace kevo {

bool RefusalLog::due(const std::string& key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (now - it->second < kPeriod) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= capacity_) {
    // Scans the whole table, but only when a new key finds it full.
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= kPeriod; });
    if (last_.size() >= capacity_) return false;
  }
  last_.emplace(key, now);
  return true;
}

size_t RefusalLog::size() const {
  std::lock_guard lk(mu_);
  return last_.size();
}

void logRefused(std::string_view place, std::string_view peer, std::string_view reason) {
  static RefusalLog table;
  std::string key(place);
  key += ' ';
  key.append(peer);
  if (!table.due(key, RefusalLog::Clock::now())) return;
  log::printf("{} refused a request from {}: {}", place, peer.empty() ? "?" : peer, reason);
}

}  // namespace kevo
