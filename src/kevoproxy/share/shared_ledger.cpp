#include "kevoproxy/share/shared_ledger.h"

#include <openssl/evp.h>

#include <atomic>
#include <random>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kevoproxy/share/record_codec.h"

namespace kevo::share {
namespace {

std::string hashHex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < 16 && i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A lock's value: whose it is, so that only its holder gives it back.
std::string lockToken() {
  static const uint64_t instance = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> next{0};
  return fmt::format("{:016x}-{}", instance, next.fetch_add(1, std::memory_order_relaxed));
}

constexpr std::string_view kUnlockScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
    "return 0";

std::string lifeMs() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(SharedLedger::kRecordLife).count());
}

bool ok(const RedisReply& r) {
  return !r.isError();
}

}  // namespace

RecordKeys::RecordKeys(const std::string& ledgerKey) {
  const std::string h = hashHex(ledgerKey);
  record = "kevo:v1:conv:" + h;
  memory = "kevo:v1:mem:" + h;
  lock = "kevo:v1:lock:" + h;
}

asio::awaitable<std::optional<SharedLedger::Change>> SharedLedger::update(std::string key,
                                                                          ChangeFn change,
                                                                          bool withMemory) {
  const RecordKeys keys(key);
  const std::string token = lockToken();
  const std::string lease = std::to_string(kLockLease.count());
  const auto deadline = std::chrono::steady_clock::now() + redis_.callLimit();
  RedisResult got;
  // Another instance holding the lock is changing the same record: its change takes
  // well under a millisecond, so the lock is asked again shortly, up to the limit.
  for (;;) {
    std::vector<RedisCommand> cmds{{"SET", keys.lock, token, "NX", "PX", lease},
                                   {"GET", keys.record}};
    if (withMemory) cmds.push_back({"GET", keys.memory});
    got = co_await redis_.call(std::move(cmds));
    if (!got) co_return std::nullopt;
    for (const RedisReply& r : *got)
      if (!ok(r)) co_return std::nullopt;
    if (!(*got)[0].isNil()) break;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
  }

  Change c;
  if (!(*got)[1].isNil()) {
    c.before = decodeRecord((*got)[1].text);
    // A record this version cannot read counts as none.
    if (c.before && withMemory && !(*got)[2].isNil())
      c.before->forwarded = decodeMemory((*got)[2].text);
  }
  c.after = c.before.value_or(ledger::ConversationRecord{});
  change(c.after);

  std::vector<RedisCommand> cmds{{"SET", keys.record, encodeRecord(c.after), "PX", lifeMs()}};
  const bool memoryChanged =
      c.after.forwarded && (!c.before || c.before->forwarded != c.after.forwarded);
  if (memoryChanged)
    cmds.push_back({"SET", keys.memory, encodeMemory(*c.after.forwarded), "PX", lifeMs()});
  cmds.push_back({"EVAL", std::string(kUnlockScript), "1", keys.lock, token});
  const RedisResult put = co_await redis_.call(std::move(cmds));
  if (!put || !ok((*put)[0])) co_return std::nullopt;
  co_return c;
}

asio::awaitable<std::optional<std::optional<ledger::ConversationRecord>>> SharedLedger::get(
    std::string key, bool withMemory) {
  const RecordKeys keys(key);
  std::vector<RedisCommand> cmds{{"GET", keys.record}};
  if (withMemory) cmds.push_back({"GET", keys.memory});
  const RedisResult got = co_await redis_.call(std::move(cmds));
  if (!got) co_return std::nullopt;
  for (const RedisReply& r : *got)
    if (!ok(r)) co_return std::nullopt;
  std::optional<ledger::ConversationRecord> record;
  if (!(*got)[0].isNil()) record = decodeRecord((*got)[0].text);
  if (record && withMemory && !(*got)[1].isNil()) record->forwarded = decodeMemory((*got)[1].text);
  co_return record;
}

asio::awaitable<bool> SharedLedger::remember(
    std::string key, std::shared_ptr<const transform::ForwardMemory> memory) {
  const RecordKeys keys(key);
  std::vector<RedisCommand> cmds{{"SET", keys.memory, encodeMemory(*memory), "PX", lifeMs()}};
  const RedisResult put = co_await redis_.call(std::move(cmds));
  co_return put&& ok((*put)[0]);
}

void SharedLedger::updateDetached(std::string key, ChangeFn change,
                                  std::function<void(bool)> done) {
  asio::co_spawn(
      redis_.executor(),
      [this, key = std::move(key), change = std::move(change),
       done = std::move(done)]() -> asio::awaitable<void> {
        const bool ok = (co_await update(key, change, false)).has_value();
        done(!ok);
      },
      asio::detached);
}

}  // namespace kevo::share
