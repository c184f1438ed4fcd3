/*
 * Shares finished replies through Redis and lets one caller per cache key do the work while the
 * others wait. begin reads the stored reply and tries for the flight lock in one trip; the answer
 * sends its caller to the stored body, to lead or to follow. A leader finishes through end, which
 * stores the body and then drops the lock, and follow polls for those two changes. The token ties
 * begin to end: without the one begin gave out, the lock stays until its lease runs out.
 */
#include "kevoproxy/share/shared_replies.h"

#include <openssl/evp.h>

#include <atomic>
#include <random>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kevo::share {
namespace {

struct ReplyKeys {
  explicit ReplyKeys(const std::string& cacheKey) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(cacheKey.data(), cacheKey.size(), md, &n, EVP_sha256(), nullptr);
    std::string h;
    for (unsigned i = 0; i < n; ++i) h += fmt::format("{:02x}", md[i]);
    reply = "kevo:v1:reply:" + h;
    flight = "kevo:v1:flight:" + h;
  }
  std::string reply, flight;
};

// Unique per call, not just per process: two flights led by one instance get suffixes such as -0
// and -1, so an older flight cannot release the lock of a newer one.
std::string flightToken() {
  static const uint64_t instance = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> next{0};
  return fmt::format("{:016x}-{}", instance, next.fetch_add(1, std::memory_order_relaxed));
}

// Compare and delete run as one step in the store. With a plain DEL, a leader whose lease had run
// out would remove the lock of whoever took it next.
constexpr std::string_view kUnlockScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
    "return 0";

template <class D>
std::string ms(D d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool anyError(const std::vector<RedisReply>& replies) {
  for (const RedisReply& r : replies)
    if (r.isError()) return true;
  return false;
}

}  // namespace

asio::awaitable<SharedReplies::Lookup> SharedReplies::begin(std::string cacheKey) {
  const ReplyKeys keys(cacheKey);
  Lookup out;
  const std::string token = flightToken();
  std::vector<RedisCommand> cmds{{"GET", keys.reply},
                                 {"SET", keys.flight, token, "NX", "PX", ms(kFlightLease)}};
  const RedisResult got = co_await redis_.call(std::move(cmds));
  if (!got || anyError(*got)) co_return out;
  // SET with NX answers nil when the key already exists, so any other answer means this call took
  // the lock.
  const bool leads = !(*got)[1].isNil();
  if (!(*got)[0].isNil()) {
    out.kind = Lookup::Kind::hit;
    out.body = std::make_shared<const std::string>(std::move((*got)[0].text));
    // Taken with the read: given back at once.
    if (leads) end(cacheKey, token, nullptr, [](bool) {});
    co_return out;
  }
  out.kind = leads ? Lookup::Kind::lead : Lookup::Kind::follow;
  if (leads) out.token = token;
  co_return out;
}

asio::awaitable<SharedReplies::Wait> SharedReplies::follow(std::string cacheKey) {
  const ReplyKeys keys(cacheKey);
  const auto deadline = std::chrono::steady_clock::now() + kFlightLease;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(kPollEvery);
    co_await pause.async_wait(asio::use_awaitable);
    // The lock first: the leader stores its reply before it lets the lock go, so a
    // lock found gone means the reply, if any, is there to read.
    std::vector<RedisCommand> cmds{{"EXISTS", keys.flight}, {"GET", keys.reply}};
    const RedisResult got = co_await redis_.call(std::move(cmds));
    if (!got || anyError(*got)) co_return Wait{.failed = true};
    if (!(*got)[1].isNil())
      co_return Wait{.body = std::make_shared<const std::string>(std::move((*got)[1].text))};
    // The leader ended without a reply to share (or its lease ran out).
    if ((*got)[0].integer == 0) co_return Wait{};
  }
  // Running out of time gives the same empty answer as a leader with nothing to share; failed is
  // kept for store errors.
  co_return Wait{};
}

void SharedReplies::end(const std::string& cacheKey, const std::string& token, SharedBody body,
                        std::function<void(bool)> done) {
  const ReplyKeys keys(cacheKey);
  std::vector<RedisCommand> cmds;
  // Stored before the lock goes: a follower that finds no lock finds the reply.
  if (body && body->size() <= kMaxBody)
    cmds.push_back({"SET", keys.reply, *body, "PX", ms(kReplyLife)});
  if (!token.empty()) cmds.push_back({"EVAL", std::string(kUnlockScript), "1", keys.flight, token});
  // Reached with an empty token and no body to store: done then runs on the caller's thread,
  // before end returns. An oversized body that comes with a token still releases the lock.
  if (cmds.empty()) return done(false);
  redis_.send(std::move(cmds),
              [done = std::move(done)](RedisResult r) { done(!r || anyError(*r)); });
}

}  // namespace kevo::share
