#pragma once

#include <chrono>
#include <functional>

namespace kevo::testsupport {

// Polls cond every interval until it holds; false when it still does not after
// the deadline (a failure to report, never a figure).
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(5));

}  // namespace kevo::testsupport
