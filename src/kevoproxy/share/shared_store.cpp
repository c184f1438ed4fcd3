/*
 * Owns the process's one connection to the shared store and the ledger, replies, sessions and
 * counters built on it. openSharedStore checks the settings, waits briefly for the connection,
 * agrees on a hash seed with the other instances and publishes the store last, through a global
 * pointer that the accessors read without a lock. It therefore has to finish before other threads
 * call them. A store that does not answer is no start-up error: callers fall back to local state,
 * and noteFallback counts that.
 */
#include "kevoproxy/share/shared_store.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <variant>

#include "kevoproxy/share/redis_url.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/hash128.h"
#include "kevoproxy/util/log.h"

namespace kevo::share {
namespace {

constexpr const char* kSeedKey = "kevo:v1:hashseed";

// The counters this instance adds to the group's sums.
SharedCounters::Values instanceCounters() {
  const Counters& c = kevo::counters();
  const auto v = [](const std::atomic<int64_t>& a) {
    return static_cast<double>(a.load(std::memory_order_relaxed));
  };
  // Each counter is loaded on its own, so the values are not a snapshot of one moment; a request
  // in progress may show in one and not yet in another.
  return {{"requests", v(c.requests)},
          {"saved_est_tokens", v(c.saved_est_tokens)},
          {"compressions", v(c.compressions)},
          {"zaft_filtered", v(c.zaft_filtered)},
          {"redacted", v(c.redacted)},
          {"cache_hits", v(c.cache_hits)},
          {"total_tokens", v(c.total_tokens)},
          {"prompt_tokens", v(c.prompt_tokens)},
          {"cached_tokens", v(c.cached_tokens)},
          {"estimated_cost_saved", c.estimated_cost_saved.load(std::memory_order_relaxed)}};
}

// Member order matters. The two atomics come before redis because its connection callback uses
// them, and redis comes before the four members that are constructed with a reference to it.
struct Store {
  Store(RedisUrl url, std::chrono::milliseconds limit)
      : redis(url, limit,
              [this, where = maskedRedisUrl(url)](bool up, const std::string& why) {
                if (up) {
                  // Arms the fallback log line again, so the next outage is reported once more.
                  loggedFallback.store(false);
                  log::printf("[shared] store {} connected", where);
                  // A store that restarted empty gets the group's seed back from
                  // the first instance that reconnects.
                  if (const uint64_t seed = sharedSeed.load())
                    redis.send({{"SET", kSeedKey, std::to_string(seed), "NX"}}, [](RedisResult) {});
                } else {
                  log::printf(
                      "[shared] store {} unreachable ({}); each request uses this "
                      "instance's own state until it answers",
                      where, why);
                }
              }),
        ledger(redis, [](std::string_view what) { noteFallback(what); }),
        replies(redis),
        sessions(redis),
        counters(redis, instanceCounters) {}

  std::atomic<bool> loggedFallback{false};
  std::atomic<uint64_t> sharedSeed{0};  // the seed taken from the store; 0 before
  RedisClient redis;
  SharedLedger ledger;
  SharedReplies replies;
  SharedSessionStore sessions;
  SharedCounters counters;
};

std::atomic<int64_t> gFallbacks{0};
// Set once at start-up, before any request; never freed (requests may run to the
// end of the process).
Store* gStore = nullptr;

// The seed every instance of the store uses: the first instance's random one.
void shareHashSeed(Store& store) {
  RedisClient& redis = store.redis;
  std::random_device rd;
  const uint64_t mine = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  // NX lets only the first writer set the seed, and the GET after it returns the winner to
  // everyone: if one instance writes 7 and a second then offers 9, both read 7. The SET's own
  // answer is not checked, since nil there just means that another instance came first.
  const RedisResult r =
      redis.callWaiting({{"SET", kSeedKey, std::to_string(mine), "NX"}, {"GET", kSeedKey}});
  uint64_t seed = 0;
  if (!r || r->size() != 2 || (*r)[1].type != RedisReply::Type::text ||
      std::sscanf((*r)[1].text.c_str(), "%lu", &seed) != 1) {
    log::line("[shared] no shared hash seed: this instance's ledger memories are its own");
    return;
  }
  // Applied before openSharedStore publishes the store, so nothing reached through the accessors
  // is hashed under the earlier seed.
  util::setHashSeed(seed);
  store.sharedSeed.store(seed);
}

}  // namespace

std::string openSharedStore(const Config& c) {
  // A second call while a store is open changes nothing and reports success.
  if (c.sharedStore.empty() || gStore) return {};
  auto parsed = parseRedisUrl(c.sharedStore);
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  const int64_t limitMs = c.sharedStoreTimeoutMs.value_or(kDefaultCallLimitMs);
  if (limitMs < 1 || limitMs > 10000) return "sharedStoreTimeoutMs must be between 1 and 10000";
  // A seed read later would not match the hashes made before it: the store gets
  // a second at start-up to answer.
  auto store =
      std::make_unique<Store>(std::get<RedisUrl>(parsed), std::chrono::milliseconds(limitMs));
  // At most 100 sleeps of 10 ms, about one second. If the store connects later it is still used,
  // but this process keeps its own seed, because the shared one is only read here.
  for (int i = 0; i < 100 && !store->redis.ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (store->redis.ready()) shareHashSeed(*store);
  store->counters.start();
  gStore = store.release();
  return {};
}

SharedLedger* sharedLedger() {
  return gStore ? &gStore->ledger : nullptr;
}

SharedReplies* sharedReplies() {
  return gStore ? &gStore->replies : nullptr;
}

SharedSessionStore* sharedSessions() {
  return gStore ? &gStore->sessions : nullptr;
}

void noteFallback(std::string_view what) {
  gFallbacks.fetch_add(1, std::memory_order_relaxed);
  // exchange returns the previous value, so of several threads failing at once just one logs. A
  // failure before gStore is set is counted but not logged.
  if (gStore && !gStore->loggedFallback.exchange(true))
    log::printf(
        "[shared] {} used this instance's own state: the store failed or answered late "
        "(logged once until it answers again; see kevo_shared_store_fallbacks_total)",
        what);
}

SharedCounters::Values groupCounters() {
  return gStore ? gStore->counters.totals() : SharedCounters::Values{};
}

int64_t sharedFallbacks() {
  return gFallbacks.load(std::memory_order_relaxed);
}

bool sharedStoreUp() {
  return gStore && gStore->redis.ready();
}

}  // namespace kevo::share
