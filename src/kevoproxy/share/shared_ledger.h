#pragma once
// The conversation ledger in the shared store, for several instances behind one
// load balancer: the same records as the in-process ledger, under namespaced
// keys that carry no part of the conversation's key but its hash.
//
// Asynchronous where the in-process store is synchronous: the walk asks for its
// conversation on an I/O thread, so the request reads the record before the walk
// and writes what it forwarded after it. Every operation answers none when the
// store failed (down, slow, in error); the caller then uses the in-process ledger.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/ledger/ledger.h"
#include "kevoproxy/share/redis_client.h"

namespace kevo::share {

// A record's keys in the store: "kevo:v1:<kind>:" and 32 hex digits of the SHA-256
// of the ledger key.
struct RecordKeys {
  explicit RecordKeys(const std::string& ledgerKey);
  std::string record, memory, lock;
};

class SharedLedger {
 public:
  explicit SharedLedger(RedisClient& redis) : redis_(redis) {}

  struct Change {
    std::optional<ledger::ConversationRecord> before;  // none: it had no record
    ledger::ConversationRecord after;
  };
  using ChangeFn = std::function<void(ledger::ConversationRecord&)>;

  // Reads, changes and writes the record of key under the conversation's lock (a
  // lease that expires when its holder dies). withMemory: before holds what the
  // conversation last forwarded. A changed memory is written too.
  asio::awaitable<std::optional<Change>> update(std::string key, ChangeFn change, bool withMemory);
  // The record (with its memory when asked); none inside when it has no record.
  asio::awaitable<std::optional<std::optional<ledger::ConversationRecord>>> get(std::string key,
                                                                                bool withMemory);
  // Keeps what the conversation forwarded (the last writer wins, as in process).
  asio::awaitable<bool> remember(std::string key,
                                 std::shared_ptr<const transform::ForwardMemory> memory);

  // update() on the store's own loop, for a change no request waits for (a reply's
  // figures); failed returns whether it failed.
  void updateDetached(std::string key, ChangeFn change, std::function<void(bool failed)> done);

  // How long a record lives after its last change.
  static constexpr std::chrono::hours kRecordLife{24};
  // How long a conversation's lock holds when its holder never gives it back.
  static constexpr std::chrono::milliseconds kLockLease{2000};

 private:
  RedisClient& redis_;
};

}  // namespace kevo::share
