/*
 * Polls a condition until it holds or the time is up, on the steady clock, so that setting the
 * system time does not matter.
 */
#include "support/wait_for.h"

#include <thread>

namespace kevo::testsupport {

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  // One last try, as the condition may have come true during the final sleep.
  return cond();
}

}  // namespace kevo::testsupport
