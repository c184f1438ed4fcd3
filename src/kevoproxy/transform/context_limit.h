#pragma once
// Context-window enforcement: drops the oldest turns of a chat history, whole, until
// its estimate leaves room for the reply in the configured window.

#include <cstdint>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"

namespace kevo::transform {

// The estimate a history may reach: (window - replyReserve) / 1.5, truncated.
int64_t contextBudget(int64_t contextWindow);

// Drops turn groups from the front (after the leading system messages) while the
// summed per-message estimate is above the budget. Stops before the last
// keepRecent + 1 messages, before the last user message, and before a drop that
// would separate a tool call from its result. An assistant message goes with the
// tool results that directly follow it. Returns the number of messages dropped
// (0 when `contextWindow` is off).
int64_t enforceContextLimit(json::Array& messages, const Settings& s);

}  // namespace kevo::transform
