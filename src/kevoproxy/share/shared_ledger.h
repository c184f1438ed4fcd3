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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/ledger/ledger.h"
#include "kevoproxy/share/redis_client.h"

namespace kevo::share {

// A record's keys in the store: "kevo:v1:<kind>:" and 32 hex digits of the SHA-256
// of the ledger key.
struct RecordKeys {
  explicit RecordKeys(const std::string& ledgerKey);
  std::string record, figures, memory, lock;
};

class SharedLedger {
 public:
  // onLateFailure: a write no request waited for failed (what it was).
  using FailureFn = std::function<void(std::string_view what)>;
  explicit SharedLedger(RedisClient& redis, FailureFn onLateFailure = {})
      : redis_(redis), onLateFailure_(std::move(onLateFailure)) {}

  struct Change {
    std::optional<ledger::ConversationRecord> before;  // none: it had no record
    ledger::ConversationRecord after;
    std::optional<ledger::ConversationRecord> also;  // the record of alsoRead
  };
  using ChangeFn = std::function<void(ledger::ConversationRecord&)>;

  // Reads, changes and writes the record of key under the conversation's lock (a
  // lease that expires when its holder dies). withMemory: before holds what the
  // conversation last forwarded. alsoRead: another record read in the same trip
  // (the upstream's). Answers once the record is read and changed: the write and
  // the lock's release follow on the same connection, so every later call sees
  // them, and a failure of theirs goes to onLateFailure.
  // lockPatience: how long a held lock is waited for (none: the call's time limit).
  asio::awaitable<std::optional<Change>> update(
      std::string key, ChangeFn change, bool withMemory, std::string alsoRead = {},
      std::optional<std::chrono::milliseconds> lockPatience = std::nullopt);
  // The record (with its memory when asked); none inside when it has no record.
  asio::awaitable<std::optional<std::optional<ledger::ConversationRecord>>> get(std::string key,
                                                                                bool withMemory);
  // Keeps what the conversation forwarded (the last writer wins, as in process),
  // without waiting: encoded on the caller's thread (the rewrite workers), sent
  // on the same connection as everything after it.
  void remember(const std::string& key, const transform::ForwardMemory& memory);

  // Takes a reply's figures into the record of key (a conversation's or an
  // upstream's), as ledger::noteReply does, without its lock and without
  // waiting.
  void noteReply(const std::string& key, const transform::PromptCacheFigures& figures);

  // How long a record lives after its last change.
  static constexpr std::chrono::hours kRecordLife{24};
  // How long a conversation's lock holds when its holder never gives it back.
  static constexpr std::chrono::milliseconds kLockLease{2000};

 private:
  void sendLate(std::vector<RedisCommand> commands, std::string_view what);
  std::string knownStamp(const std::string& key);
  // The memory a read brought: its text, or 1 for the one this instance knows.
  asio::awaitable<std::shared_ptr<const transform::ForwardMemory>> memoryOf(
      const std::string& key, const RedisReply& reply);
  void knowStamp(const std::string& key, std::string stamp);

  RedisClient& redis_;
  FailureFn onLateFailure_;
  // The stamp of the memory this instance's own ledger holds for each key (the
  // last it wrote or read): the same stamp in the store spares reading and
  // decoding the memory again.
  std::mutex stampsMu_;
  std::unordered_map<std::string, std::string> stamps_;
};

}  // namespace kevo::share
