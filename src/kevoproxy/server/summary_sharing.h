#pragma once
// History-summary sessions shared through the shared store, when there is one.

namespace kevo::srv {

// Hands the summary driver the shared store's sessions; nothing without a shared
// store. At start-up, after the store is opened and before the listener.
void shareSummarySessions();

}  // namespace kevo::srv
