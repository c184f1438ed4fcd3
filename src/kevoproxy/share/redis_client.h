#pragma once
// A Redis connection for the shared store: hiredis' asynchronous context, driven by
// an Asio loop on a thread of its own, so that no I/O thread ever waits on a
// socket of the store. Every call has a time limit; a call made while the
// connection is down fails at once. A lost connection is made again in the
// background, with a growing pause between attempts.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kevoproxy/share/redis_url.h"

namespace kevo::share {

namespace asio = boost::asio;

struct RedisReply {
  enum class Type { nil, text, integer, status, error, array };
  Type type = Type::nil;
  std::string text;  // a bulk string, a status or an error
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool isError() const { return type == Type::error; }
  bool isNil() const { return type == Type::nil; }
};

using RedisCommand = std::vector<std::string>;
// A pipeline's replies in order; none when the call failed (down, timed out, lost).
using RedisResult = std::optional<std::vector<RedisReply>>;

class RedisClient {
 public:
  // Called on the client's thread when the connection comes up or goes down (with
  // the reason; once per change, and for the first failure), for the owner's log.
  using StateFn = std::function<void(bool up, const std::string& why)>;
  // Connects in the background at once.
  RedisClient(RedisUrl url, std::chrono::milliseconds callLimit, StateFn onState = {});
  ~RedisClient();  // stops the loop; calls in flight fail
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends the commands as one pipeline; done runs on the client's thread once
  // every reply came, or with none at the first failure or the time limit.
  void send(std::vector<RedisCommand> commands, std::function<void(RedisResult)> done);
  // The same for a coroutine, resumed on its own executor.
  asio::awaitable<RedisResult> call(std::vector<RedisCommand> commands);
  // The same, waiting: never on an I/O thread (start-up and tests).
  RedisResult callWaiting(std::vector<RedisCommand> commands);

  // The connection is up (AUTH and SELECT done).
  bool ready() const { return ready_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds callLimit() const { return limit_; }
  // The client's own loop, for work that belongs to no request.
  asio::any_io_executor executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ready_{false};
  std::chrono::milliseconds limit_;
};

}  // namespace kevo::share
