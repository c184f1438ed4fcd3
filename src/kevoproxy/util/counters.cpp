/*
 * Holds the process's one set of counters, built thread-safely on first use.
 */
#include "kevoproxy/util/counters.h"

namespace kevo {

Counters& counters() {
  static Counters c;
  return c;
}

void addEstimatedCostSaved(double amount) {
  counters().estimated_cost_saved.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace kevo
