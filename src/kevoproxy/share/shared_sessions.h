#pragma once
// History-summary sessions in the shared store: each session's state as text
// (the summary layer writes and reads it) and a per-conversation summary lock, so
// that one instance at a time summarizes a conversation.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/share/redis_client.h"

namespace kevo::share {

class SharedSessionStore {
 public:
  explicit SharedSessionStore(RedisClient& redis) : redis_(redis) {}

  // The session's state; none inside when it has none; none when the store failed.
  asio::awaitable<std::optional<std::optional<std::string>>> load(std::string key);
  // Keeps the state for an hour after its last change (a session's idle life).
  // Does not wait; failed tells whether it failed.
  void save(const std::string& key, std::string state, std::function<void(bool failed)> done);
  // The same, answering once the store has it (true) or failed.
  asio::awaitable<bool> saveWaiting(std::string key, std::string state);
  // The summary lock for at most lease: true when taken, false when held elsewhere.
  asio::awaitable<std::optional<bool>> lock(std::string key, std::chrono::milliseconds lease);
  // Gives the lock back when this process holds it. Does not wait.
  void unlock(const std::string& key);

  static constexpr std::chrono::hours kStateLife{1};

 private:
  RedisClient& redis_;
};

}  // namespace kevo::share
