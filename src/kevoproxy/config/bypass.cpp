#include "kevoproxy/config/bypass.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "kevoproxy/config/live.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/text.h"

namespace kevo {
namespace {

std::atomic<bool> gGlobalBypass{false};

// Its own lock, independent of the settings lock: every request reads it, and
// Apply writes it while holding the settings lock (settings lock first, never the
// other way round).
struct BypassSet {
  std::shared_mutex mu;
  std::set<std::string> names;
};

BypassSet& bypassSet() {
  static BypassSet s;
  return s;
}

}  // namespace

void SetBypass(bool on) {
  gGlobalBypass.store(on);
}
bool globalBypass() {
  return gGlobalBypass.load();
}

bool upstreamBypassed(const std::string& name) {
  auto& s = bypassSet();
  std::shared_lock lock(s.mu);
  return s.names.contains(name);
}

void addLiveBypass(const std::string& name) {
  auto& s = bypassSet();
  std::unique_lock lock(s.mu);
  s.names.insert(name);
}

void removeLiveBypass(const std::string& name) {
  auto& s = bypassSet();
  std::unique_lock lock(s.mu);
  s.names.erase(name);
}

std::vector<std::string> liveBypassNames() {
  auto& s = bypassSet();
  std::shared_lock lock(s.mu);
  return {s.names.begin(), s.names.end()};
}

void mergeLiveBypasses(Config& c) {
  for (auto& name : liveBypassNames()) {
    if (std::find(c.bypassedUps.begin(), c.bypassedUps.end(), name) == c.bypassedUps.end()) {
      c.bypassedUps.push_back(std::move(name));
    }
  }
}

bool SetUpstreamBypass(const std::string& name, bool on) {
  if (on) {
    addLiveBypass(name);
  } else {
    removeLiveBypass(name);
  }
  const Config copy = setLiveBypassedUp(name, on);
  // Saved after the settings lock is released: no lock is held across disk work.
  if (const std::string err = SaveConfig(ConfigPath(), copy); !err.empty()) {
    log::printf("persist upstream bypass {}={}: {}", text::quote(name), text::boolean(on), err);
  }
  return on;
}

}  // namespace kevo
