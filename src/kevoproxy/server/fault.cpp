/*
 * Counts I/O steps in process-wide atomics and reports when the armed one comes up.
 */
#include "kevoproxy/server/fault.h"

#include <atomic>

namespace kevo::srv::fault {
namespace {

std::atomic<int64_t> failAt{-1};
std::atomic<int64_t> counted{0};

}  // namespace

void failStep(int64_t n) {
  counted.store(0);
  failAt.store(n);
}

bool fails() {
  if (failAt.load(std::memory_order_relaxed) < 0) return false;
  // fetch_add returns the count before this step, so failStep(2) fails the third call only.
  return counted.fetch_add(1) == failAt.load();
}

int64_t steps() {
  return counted.load();
}

}  // namespace kevo::srv::fault
