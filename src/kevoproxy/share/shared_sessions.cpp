/*
 * Keeps session state as text in Redis, next to a leased lock for each session. Both keys come
 * from the same hash of the session key, but the code does not tie them together: load and save
 * work without the lock, so callers must take it themselves where they need exclusion. The calls
 * that are awaited report a store failure apart from an ordinary negative answer, except
 * saveWaiting, which folds everything into one flag.
 */
#include "kevoproxy/share/shared_sessions.h"

#include <openssl/evp.h>

#include <random>

#include <fmt/format.h>

namespace kevo::share {
namespace {

struct SessionKeys {
  explicit SessionKeys(const std::string& key) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
    std::string h;
    // Half of the digest is used: 16 bytes give 32 hex digits.
    for (unsigned i = 0; i < 16 && i < n; ++i) h += fmt::format("{:02x}", md[i]);
    state = "kevo:v1:summary:" + h;
    lock = "kevo:v1:sumlock:" + h;
  }
  std::string state, lock;
};

// This process's mark on the locks it holds (it holds at most one per session).
const std::string& holder() {
  static const std::string id = [] {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
  }();
  return id;
}

// The lock is deleted only while it still carries the caller's mark, so an unlock that comes after
// the lease ran out leaves another process's lock alone.
constexpr std::string_view kUnlockScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
    "return 0";

}  // namespace

asio::awaitable<std::optional<std::optional<std::string>>> SharedSessionStore::load(
    std::string key) {
  std::vector<RedisCommand> cmds{{"GET", SessionKeys(key).state}};
  RedisResult got = co_await redis_.call(std::move(cmds));
  if (!got || (*got)[0].isError()) co_return std::nullopt;
  // An outer optional that holds an empty one: the store answered and has no state. Returning
  // nullopt here would read as a failed store.
  if ((*got)[0].isNil()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move((*got)[0].text));
}

void SharedSessionStore::save(const std::string& key, std::string state,
                              std::function<void(bool)> done) {
  const std::string life =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kStateLife).count());
  redis_.send({{"SET", SessionKeys(key).state, std::move(state), "PX", life}},
              [done = std::move(done)](RedisResult r) { done(!r || (*r)[0].isError()); });
}

asio::awaitable<bool> SharedSessionStore::saveWaiting(std::string key, std::string state) {
  const std::string life =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kStateLife).count());
  std::vector<RedisCommand> cmds{{"SET", SessionKeys(key).state, std::move(state), "PX", life}};
  RedisResult got = co_await redis_.call(std::move(cmds));
  co_return got && !(*got)[0].isError();
}

asio::awaitable<std::optional<bool>> SharedSessionStore::lock(std::string key,
                                                              std::chrono::milliseconds lease) {
  std::vector<RedisCommand> cmds{
      {"SET", SessionKeys(key).lock, holder(), "NX", "PX", std::to_string(lease.count())}};
  RedisResult got = co_await redis_.call(std::move(cmds));
  if (!got || (*got)[0].isError()) co_return std::nullopt;
  // NX makes the store answer nil while the key exists, so this is false even when the holder is
  // this same process; the lock cannot be taken twice.
  co_return !(*got)[0].isNil();
}

void SharedSessionStore::unlock(const std::string& key) {
  // The answer is ignored: if the release is lost, the lease still ends the lock.
  redis_.send({{"EVAL", std::string(kUnlockScript), "1", SessionKeys(key).lock, holder()}},
              [](RedisResult) {});
}

}  // namespace kevo::share
