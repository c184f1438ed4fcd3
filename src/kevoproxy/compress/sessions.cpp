/*
 * Keeps a mutex-guarded map from conversation key to shared state and drops entries that have gone
 * idle. sweepDue settles through an atomic timestamp, without the mutex, whether a sweep is due;
 * sweepSessions does the removal itself and checks no interval.
 */
#include "kevoproxy/compress/sessions.h"

#include "kevoproxy/ledger/ledger.h"

namespace kevo::compress {

std::string sessionKey(std::string_view fingerprint, std::string_view model,
                       std::string_view upstreamHost, std::string_view upstreamBasePath) {
  return ledger::conversationKey(fingerprint, model, upstreamHost, upstreamBasePath);
}

std::shared_ptr<sessionState> SessionTable::lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = states_.try_emplace(key);
  if (inserted) it->second = std::make_shared<sessionState>();
  return it->second;
}

bool SessionTable::sweepDue(int64_t nowUnix) {
  // Starts at 0, so the first call with a real Unix time is due. After a sweep at 1000, 1299 is
  // refused and 1300 tries the swap.
  int64_t last = lastSweep_.load();
  if (nowUnix - last < kSweepInterval) return false;
  // Of concurrent callers in the same second, one sweeps.
  return lastSweep_.compare_exchange_strong(last, nowUnix);
}

void SessionTable::sweepSessions(int64_t nowUnix) {
  const int64_t cutoff = nowUnix - kIdleLifetime;
  std::lock_guard lock(mu_);
  std::erase_if(states_, [cutoff](const auto& kv) { return kv.second->lastUsed.load() < cutoff; });
}

size_t SessionTable::size() const {
  std::lock_guard lock(mu_);
  return states_.size();
}

SessionTable& sessions() {
  // Never deleted, so the table stays usable by code that still runs during static destruction.
  static SessionTable* table = new SessionTable();
  return *table;
}

}  // namespace kevo::compress
