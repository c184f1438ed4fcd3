/*
 * Publishes this instance's counter growth to a shared Redis hash and keeps the sums read back for
 * totals(). A timer on the client's loop runs each turn, which sends the differences from
 * published_ and a read as one pipeline; the reply then moves published_ forward and replaces
 * totals_.
 */
#include "kevoproxy/share/shared_counters.h"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

namespace kevo::share {
namespace {

constexpr const char* kTotalsKey = "kevo:v1:counters";

}  // namespace

SharedCounters::SharedCounters(RedisClient& redis, TakeFn take)
    : redis_(redis), take_(std::move(take)) {}

void SharedCounters::start(std::chrono::milliseconds every) {
  every_ = every;
  auto timer = std::make_shared<asio::steady_timer>(redis_.executor());
  // The function holds itself only weakly, as a strong capture would be a cycle; the static list
  // below keeps it alive between ticks.
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, timer, weak = std::weak_ptr<std::function<void()>>(tick)] {
    timer->expires_after(every_);
    timer->async_wait([this, weak](boost::system::error_code ec) {
      auto next = weak.lock();
      if (ec || !next) return;
      turn();
      (*next)();
    });
  };
  (*tick)();
  // The loop lives as long as the process; so does its timer.
  static std::vector<std::shared_ptr<std::function<void()>>> keep;
  keep.push_back(tick);
}

void SharedCounters::turn() {
  const Values now = take_();
  std::vector<RedisCommand> cmds;
  Values added;
  for (const auto& [name, value] : now) {
    // A name not seen before starts at 0: a first value of 120 is sent whole, and a later 125
    // sends 5.
    const double delta = value - published_[name];
    if (delta == 0) continue;
    added[name] = delta;
    cmds.push_back({"HINCRBYFLOAT", kTotalsKey, name, fmt::format("{:.17g}", delta)});
  }
  // Last in the pipeline, so the sums include the additions just made and arrive as r->back().
  cmds.push_back({"HGETALL", kTotalsKey});
  // What this instance added counts as published only once the store took it: a
  // failed turn is added again at the next.
  redis_.send(std::move(cmds), [this, now, n = added.size()](RedisResult r) {
    if (!r || r->size() != n + 1) return;
    for (const RedisReply& reply : *r)
      if (reply.isError()) return;
    published_ = now;
    const RedisReply& all = r->back();
    Values totals;
    for (size_t i = 0; i + 1 < all.elements.size(); i += 2)
      totals[all.elements[i].text] = std::strtod(all.elements[i + 1].text.c_str(), nullptr);
    // Readers may be on other threads, so the finished map is moved in under the lock.
    std::lock_guard lock(mu_);
    totals_ = std::move(totals);
  });
}

SharedCounters::Values SharedCounters::totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

}  // namespace kevo::share
