#pragma once
// The counters of every instance that shares the store, summed: each instance adds
// what its own counters grew by since its last turn to one hash in Redis, every
// two seconds, and reads the sums back in the same trip. Each instance keeps its
// own counters as well.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kevoproxy/share/redis_client.h"

namespace kevo::share {

class SharedCounters {
 public:
  using Values = std::map<std::string, double>;
  using TakeFn = std::function<Values()>;

  // take: this instance's counters now, by name.
  SharedCounters(RedisClient& redis, TakeFn take);
  // Starts the turns on the store's loop.
  void start(std::chrono::milliseconds every = std::chrono::seconds(2));

  // The group's sums as of the last turn that reached the store; empty before.
  Values totals() const;

 private:
  void turn();

  RedisClient& redis_;
  TakeFn take_;
  std::chrono::milliseconds every_{};
  Values published_;  // what this instance has added so far (the store's loop only)
  mutable std::mutex mu_;
  Values totals_;
};

}  // namespace kevo::share
