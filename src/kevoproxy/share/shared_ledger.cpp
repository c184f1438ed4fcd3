#include "kevoproxy/share/shared_ledger.h"

#include <openssl/evp.h>

#include <atomic>
#include <random>

#include <fmt/format.h>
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

// A memory's text starts with its stamp: who wrote it, and which of its writes.
constexpr size_t kStampLength = 33;  // 16 hex digits, '-', 16 hex digits
std::string memoryStamp() {
  static const uint64_t instance = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> next{0};
  return fmt::format("{:016x}-{:016x}", instance, next.fetch_add(1, std::memory_order_relaxed));
}

// 1 when the memory still carries the stamp ARGV[1], else the memory's text.
constexpr std::string_view kMemoryScript =
    "if redis.call('getrange', KEYS[1], 0, 32) == ARGV[1] then return 1 end "
    "return redis.call('get', KEYS[1])";

// Past this many keys the stamps are forgotten (memories are then read again).
constexpr size_t kMaxStamps = 100000;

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
  figures = "kevo:v1:figs:" + h;
  memory = "kevo:v1:mem:" + h;
  lock = "kevo:v1:lock:" + h;
}

namespace {

// A reply's figures are kept as a hash beside the record, written without the
// conversation's lock (each field is the last reply's, or a count): the reply of
// one request and the next request of the conversation never wait on each other.
// Applies the hash (HGETALL's flat list) to record; false when it is empty.
bool mergeFigures(const RedisReply& hash, ledger::ConversationRecord& record) {
  if (hash.elements.empty()) return false;
  for (size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
    const std::string& field = hash.elements[i].text;
    const int64_t v = std::strtoll(hash.elements[i + 1].text.c_str(), nullptr, 10);
    if (field == "replied")
      record.replied = v != 0;
    else if (field == "lastPrompt")
      record.lastReply.prompt = v;
    else if (field == "lastCached")
      record.lastReply.cached = v;
    else if (field == "cachedEver")
      record.cachedEver = v != 0;
    else if (field == "cachingPrompt")
      record.lastCaching.prompt = v;
    else if (field == "cachingCached")
      record.lastCaching.cached = v;
    else if (field == "uncached")
      record.uncachedReplies = v;
  }
  return true;
}

}  // namespace

asio::awaitable<std::optional<SharedLedger::Change>> SharedLedger::update(
    std::string key, ChangeFn change, bool withMemory, std::string alsoRead,
    std::optional<std::chrono::milliseconds> lockPatience) {
  const RecordKeys keys(key);
  const std::string token = lockToken();
  const std::string lease = std::to_string(kLockLease.count());
  const auto deadline =
      std::chrono::steady_clock::now() + lockPatience.value_or(redis_.callLimit());
  RedisResult got;
  const size_t memoryAt = 3, alsoAt = withMemory ? 4 : 3;
  // Another instance holding the lock is changing the same record: its change takes
  // well under a millisecond, so the lock is asked again shortly, up to the limit.
  for (;;) {
    std::vector<RedisCommand> cmds{{"SET", keys.lock, token, "NX", "PX", lease},
                                   {"GET", keys.record},
                                   {"HGETALL", keys.figures}};
    if (withMemory)
      cmds.push_back({"EVAL", std::string(kMemoryScript), "1", keys.memory, knownStamp(key)});
    if (!alsoRead.empty()) {
      const RecordKeys also(alsoRead);
      cmds.push_back({"GET", also.record});
      cmds.push_back({"HGETALL", also.figures});
    }
    got = co_await redis_.call(std::move(cmds));
    if (!got) co_return std::nullopt;
    for (const RedisReply& r : *got)
      if (!ok(r)) co_return std::nullopt;
    if (!(*got)[0].isNil()) break;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    // A request asks again soon; a background change seldom, so that its
    // retries never crowd the requests' calls.
    const auto wait =
        lockPatience ? std::chrono::microseconds(10000) : std::chrono::microseconds(500);
    asio::steady_timer pause(co_await asio::this_coro::executor, wait);
    co_await pause.async_wait(asio::use_awaitable);
  }

  Change c;
  if (!(*got)[1].isNil()) {
    c.before = decodeRecord((*got)[1].text);
    // A record this version cannot read counts as none.
    if (c.before) mergeFigures((*got)[2], *c.before);
    if (c.before && withMemory) c.before->forwarded = co_await memoryOf(key, (*got)[memoryAt]);
  }
  if (!alsoRead.empty()) {
    // An upstream's record is its replies' figures alone.
    if (!(*got)[alsoAt].isNil()) c.also = decodeRecord((*got)[alsoAt].text);
    ledger::ConversationRecord figures = c.also.value_or(ledger::ConversationRecord{});
    if (mergeFigures((*got)[alsoAt + 1], figures)) c.also = figures;
  }
  c.after = c.before.value_or(ledger::ConversationRecord{});
  change(c.after);

  std::vector<RedisCommand> cmds{{"SET", keys.record, encodeRecord(c.after), "PX", lifeMs()}};
  const bool memoryChanged =
      c.after.forwarded && (!c.before || c.before->forwarded != c.after.forwarded);
  if (memoryChanged) {
    std::string stamp = memoryStamp();
    knowStamp(key, stamp);
    cmds.push_back({"SET", keys.memory, stamp + encodeMemory(*c.after.forwarded), "PX", lifeMs()});
  }
  cmds.push_back({"EVAL", std::string(kUnlockScript), "1", keys.lock, token});
  sendLate(std::move(cmds), "a ledger record's write");
  co_return c;
}

asio::awaitable<std::optional<std::optional<ledger::ConversationRecord>>> SharedLedger::get(
    std::string key, bool withMemory) {
  const RecordKeys keys(key);
  std::vector<RedisCommand> cmds{{"GET", keys.record}, {"HGETALL", keys.figures}};
  if (withMemory)
    cmds.push_back({"EVAL", std::string(kMemoryScript), "1", keys.memory, knownStamp(key)});
  const RedisResult got = co_await redis_.call(std::move(cmds));
  if (!got) co_return std::nullopt;
  for (const RedisReply& r : *got)
    if (!ok(r)) co_return std::nullopt;
  std::optional<ledger::ConversationRecord> record;
  if (!(*got)[0].isNil()) record = decodeRecord((*got)[0].text);
  ledger::ConversationRecord figures = record.value_or(ledger::ConversationRecord{});
  if (mergeFigures((*got)[1], figures)) record = figures;
  if (record && withMemory) record->forwarded = co_await memoryOf(key, (*got)[2]);
  co_return record;
}

void SharedLedger::remember(const std::string& key, const transform::ForwardMemory& memory) {
  const RecordKeys keys(key);
  std::string stamp = memoryStamp();
  knowStamp(key, stamp);
  sendLate({{"SET", keys.memory, stamp + encodeMemory(memory), "PX", lifeMs()}},
           "a conversation's forwarded memory");
}

std::string SharedLedger::knownStamp(const std::string& key) {
  std::lock_guard lock(stampsMu_);
  auto it = stamps_.find(key);
  // Never empty: an absent memory reads as an empty range.
  return it == stamps_.end() ? std::string("none") : it->second;
}

void SharedLedger::knowStamp(const std::string& key, std::string stamp) {
  std::lock_guard lock(stampsMu_);
  if (stamps_.size() >= kMaxStamps) stamps_.clear();
  stamps_[key] = std::move(stamp);
}

asio::awaitable<std::shared_ptr<const transform::ForwardMemory>> SharedLedger::memoryOf(
    const std::string& key, const RedisReply& reply) {
  if (reply.type == RedisReply::Type::integer) {
    // Unchanged since this instance wrote or read it: its own ledger holds it,
    // unless it was evicted there meanwhile.
    if (auto own = ledger::ledger().get(key); own && own->forwarded) co_return own->forwarded;
    std::vector<RedisCommand> cmds{{"GET", RecordKeys(key).memory}};
    const RedisResult again = co_await redis_.call(std::move(cmds));
    if (!again || (*again)[0].type != RedisReply::Type::text) co_return nullptr;
    co_return co_await memoryOf(key, (*again)[0]);
  }
  if (reply.type != RedisReply::Type::text || reply.text.size() < kStampLength) co_return nullptr;
  auto memory = decodeMemory(std::string_view(reply.text).substr(kStampLength));
  if (memory) knowStamp(key, reply.text.substr(0, kStampLength));
  co_return memory;
}

void SharedLedger::sendLate(std::vector<RedisCommand> commands, std::string_view what) {
  redis_.send(std::move(commands), [this, what](RedisResult r) {
    bool failed = !r;
    if (r)
      for (const RedisReply& reply : *r) failed = failed || reply.isError();
    if (failed && onLateFailure_) onLateFailure_(what);
  });
}

void SharedLedger::noteReply(const std::string& key, const transform::PromptCacheFigures& f) {
  const RecordKeys keys(key);
  const std::string prompt = std::to_string(f.prompt), cached = std::to_string(f.cached);
  RedisCommand set{"HSET",       keys.figures, "replied",    "1",
                   "lastPrompt", prompt,       "lastCached", cached};
  // As ledger::noteReply decides.
  std::vector<RedisCommand> cmds;
  if (f.caching()) {
    for (const char* field : {"cachedEver", "1", "cachingPrompt"}) set.emplace_back(field);
    set.push_back(prompt);
    set.emplace_back("cachingCached");
    set.push_back(cached);
  }
  cmds.push_back(std::move(set));
  if (!f.caching() && f.prompt > transform::kCacheSignalMinPrompt)
    cmds.push_back({"HINCRBY", keys.figures, "uncached", "1"});
  cmds.push_back({"PEXPIRE", keys.figures, lifeMs()});
  sendLate(std::move(cmds), "a reply's cache figures");
}

}  // namespace kevo::share
