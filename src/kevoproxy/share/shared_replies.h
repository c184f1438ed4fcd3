#pragma once
// The response cache and the coalescing of identical requests across instances:
// a reply one instance stored is served by all for the cache's lifetime, and of
// identical requests in flight on several instances one goes upstream (its
// instance holds the flight's lock, a short lease) while the others wait for its
// stored reply, up to the lease, then go upstream themselves.
//
// Keys are the SHA-256 of the response cache's own key, which holds credentials
// only hashed already.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/share/redis_client.h"

namespace kevo::share {

using SharedBody = std::shared_ptr<const std::string>;

class SharedReplies {
 public:
  explicit SharedReplies(RedisClient& redis) : redis_(redis) {}

  struct Lookup {
    enum class Kind { failed, hit, lead, follow };
    Kind kind = Kind::failed;
    SharedBody body{};    // hit: the stored reply
    std::string token{};  // lead: the flight lock's value, to give it back
  };
  // A stored reply, else the flight's lead, else another instance leads.
  asio::awaitable<Lookup> begin(std::string cacheKey);

  struct Wait {
    SharedBody body{};    // none: the leader had nothing to share, or the wait ended
    bool failed = false;  // the store failed meanwhile
  };
  // A follower's wait for the leading instance's stored reply.
  asio::awaitable<Wait> follow(std::string cacheKey);

  // The leader's end: stores body (none: nothing to share; over the size bound:
  // not stored) and gives the flight's lock back; an empty token stores only.
  // Does not wait: done runs on the store's loop with whether it failed.
  void end(const std::string& cacheKey, const std::string& token, SharedBody body,
           std::function<void(bool failed)> done);

  // The flight lock's lease: a leader that died frees it after this; followers
  // wait at most this long.
  static constexpr std::chrono::seconds kFlightLease{30};
  // How often a follower looks for the leader's reply.
  static constexpr std::chrono::milliseconds kPollEvery{5};
  // How long a stored reply is served (the response cache's lifetime).
  static constexpr std::chrono::seconds kReplyLife{600};
  // Longer replies are not stored (the response cache's bound).
  static constexpr size_t kMaxBody = 1 << 20;

 private:
  RedisClient& redis_;
};

}  // namespace kevo::share
