#pragma once
// The process's shared store, when the configuration names one (sharedStore):
// opened once at start-up, before the listener. Without it every state stays in
// process, as for a single instance.

#include <cstdint>
#include <string>
#include <string_view>

#include "kevoproxy/config/config.h"
#include "kevoproxy/share/shared_counters.h"
#include "kevoproxy/share/shared_ledger.h"
#include "kevoproxy/share/shared_replies.h"
#include "kevoproxy/share/shared_sessions.h"

namespace kevo::share {

// The default time limit of one call to the store.
inline constexpr int64_t kDefaultCallLimitMs = 5;

// Opens the store named by the configuration (none: nothing to do) and, once it
// answers, takes the hash seed the instances share. Empty on success, else the
// configuration error (the URL never shown with its password). Waits up to a
// second for the store: not on an I/O thread.
std::string openSharedStore(const Config& c);

// The shared ledger and replies; nullptr without a shared store.
SharedLedger* sharedLedger();
SharedReplies* sharedReplies();
SharedSessionStore* sharedSessions();

// A request used its own instance's state because the store failed: counted, and
// logged once until the store answers again.
void noteFallback(std::string_view what);

// The counters of every instance sharing the store, summed (requests,
// saved_est_tokens, compressions, ...); empty without a shared store or before
// the first turn reached it.
SharedCounters::Values groupCounters();

// Fallbacks so far, and whether the store's connection is up now.
int64_t sharedFallbacks();
bool sharedStoreUp();

}  // namespace kevo::share
