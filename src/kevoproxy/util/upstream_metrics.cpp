/*
 * Finds an upstream's metrics by name in a fixed table with linear probing and no lock. Threads
 * claim an empty slot by compare-and-swap, and the name then stays until the destructor, so
 * probing can stop at the first empty slot.
 */
#include "kevoproxy/util/upstream_metrics.h"

#include <memory>

namespace kevo {

UpstreamMetricsTable::~UpstreamMetricsTable() {
  for (auto& s : slots_) delete s.name.load();
}

UpstreamMetrics& UpstreamMetricsTable::forName(std::string_view name) {
  const size_t start = std::hash<std::string_view>{}(name) % kSlots;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots_[(start + i) % kSlots];
    const std::string* held = s.name.load(std::memory_order_acquire);
    if (!held) {
      auto mine = std::make_unique<const std::string>(name);
      if (s.name.compare_exchange_strong(held, mine.get(), std::memory_order_acq_rel)) {
        // The slot owns the string from here on; the destructor deletes it.
        mine.release();
        return s.metrics;
      }
      // Another thread claimed the slot first: held is its name now.
    }
    // After a lost race the winner may have stored this same name, and then both threads share the
    // slot.
    if (*held == name) return s.metrics;
  }
  // Every slot holds another name, so further upstreams are counted together.
  return overflow_.metrics;
}

void UpstreamMetricsTable::forEach(
    const std::function<void(std::string_view, const UpstreamMetrics&)>& f) const {
  for (const auto& s : slots_)
    if (const std::string* name = s.name.load(std::memory_order_acquire)) f(*name, s.metrics);
  bool used =
      overflow_.metrics.bypassed.load() != 0 || overflow_.metrics.upstreamErrors.load() != 0;
  for (const auto& n : overflow_.metrics.requests) used |= n.load() != 0;
  for (const auto& n : overflow_.metrics.replies) used |= n.load() != 0;
  if (used) f(kOverflowName, overflow_.metrics);
}

}  // namespace kevo
