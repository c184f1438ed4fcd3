/*
 * Keeps finished reply bodies in memory and lets identical requests that run at the same time
 * share one upstream call. A request builds its key, asks the cache, and on a miss begins a
 * flight: the first caller leads, later ones wait on the same Flight. The leader's captureWriter
 * copies the body as it passes, stores it when complete, and ends the flight, which wakes the
 * waiters with the body or with null. The cache and each Flight have their own lock, and waiters
 * are called with neither held.
 */
#include "kevoproxy/reply/response_cache.h"

#include <algorithm>
#include <utility>

#include <openssl/evp.h>

#include <re2/re2.h>

#include "kevoproxy/util/ascii.h"
#include "kevoproxy/util/counters.h"

namespace kevo::reply {
namespace {

// Two hex digits per byte, high half first: 0xa7 becomes "a7", and the 32-byte digest 64
// characters.
std::string sha256Hex(std::string_view a) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size_t{len} * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace

// Headers that differ between hops, clients or single calls would keep equal requests from sharing
// a key. Anything not listed does count, Authorization included, so requests with different
// credentials get different keys.
bool headerLeftOutOfKey(std::string_view name) {
  static constexpr std::string_view kLeftOut[] = {"connection",
                                                  "keep-alive",
                                                  "proxy-connection",
                                                  "proxy-authorization",
                                                  "te",
                                                  "trailer",
                                                  "transfer-encoding",
                                                  "upgrade",
                                                  "host",
                                                  "content-length",
                                                  "accept-encoding",
                                                  "user-agent",
                                                  "x-forwarded-for",
                                                  "traceparent",
                                                  "tracestate",
                                                  "baggage",
                                                  "x-request-id"};
  if (ascii::startsWithNoCase(name, "x-stainless-")) return true;
  for (std::string_view h : kLeftOut)
    if (ascii::equalsNoCase(name, h)) return true;
  return false;
}

std::string cacheKey(std::string_view upstreamName, std::string_view upstreamHostAndTarget,
                     std::span<const HeaderField> headers, std::string_view body) {
  std::vector<std::pair<std::string, std::string_view>> kept;
  for (const HeaderField& h : headers) {
    if (headerLeftOutOfKey(h.name)) continue;
    kept.emplace_back(ascii::lowered(h.name), h.value);
  }
  // Sorting by name, then value, makes the key independent of the order the headers came in.
  std::sort(kept.begin(), kept.end());
  std::string joined;
  for (const auto& [name, value] : kept) {
    // The zero byte after each part keeps the name "ab" with value "c" apart from "a" with "bc".
    joined.append(name).push_back('\0');
    joined.append(value).push_back('\0');
  }
  std::string key;
  // Room for three separators and two digests of 64 hex digits.
  key.reserve(upstreamName.size() + upstreamHostAndTarget.size() + 3 + 2 * 64);
  key.append(upstreamName);
  key += '\0';
  key.append(upstreamHostAndTarget);
  key += '\0';
  key += sha256Hex(joined);
  key += '\0';
  key += sha256Hex(body);
  return key;
}

// Searches the raw text without parsing it, so the nesting depth of the member does not matter.
bool isStreaming(std::string_view body) {
  static const RE2 re(R"("stream"\s*:\s*true)");
  return RE2::PartialMatch(body, re);
}

// ---- Flight ---------------------------------------------------------------

void Flight::onDone(std::function<void()> wake) {
  {
    // Checking and queueing under one lock means a wake cannot be lost to an end() running at the
    // same moment: the callback is either queued before it or called directly below.
    std::lock_guard lk(mu_);
    if (!done_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

bool Flight::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

Body Flight::body() const {
  std::lock_guard lk(mu_);
  return body_;
}

size_t Flight::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void Flight::end(Body body) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(mu_);
    // The first end wins; a later one changes neither the body nor wakes anyone.
    if (done_) return;
    done_ = true;
    body_ = std::move(body);
    // The callbacks are taken out under the lock and run after it, so they may call body() or
    // done() on this flight.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w();
}

// ---- ResponseCache --------------------------------------------------------

ResponseCache::ResponseCache(Clock now, size_t byteBound)
    : now_(std::move(now)), byteBound_(byteBound) {}

CacheTime ResponseCache::now() const {
  return now_ ? now_() : CacheClock::now();
}

void ResponseCache::setClock(Clock now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

// The caller holds mu_. The size and the place in age_ are read through the entry, so the entry
// itself goes last.
void ResponseCache::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->first.size() + it->second.body->size();
  age_.erase(it->second.order);
  entries_.erase(it);
}

Body ResponseCache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Expired entries are dropped when asked for. A hit renews neither the entry's time nor its
  // place in age_, so eviction follows the order of storing, not of use.
  if (now() - it->second.at > kCacheLifetime) {
    eraseLocked(it);
    return nullptr;
  }
  return it->second.body;
}

void ResponseCache::put(const std::string& key, Body body) {
  if (!body || body->size() > kMaxCachedBody) return;
  std::lock_guard lk(mu_);
  const CacheTime t = now();
  // Replacing removes the old entry first, so a key stands in age_ once and its bytes are counted
  // once.
  if (auto it = entries_.find(key); it != entries_.end()) eraseLocked(it);
  if (entries_.size() > kMaxCacheEntries) {
    // A flood of distinct requests: start over rather than keep books per entry.
    entries_.clear();
    age_.clear();
    bytes_ = 0;
  }
  // The key counts as well, just as eraseLocked subtracts it. With a bound of 100 and 90 in use, a
  // new entry of 20 evicts until at most 80 remain.
  const size_t size = key.size() + body->size();
  // Oldest out until the new entry fits the byte bound.
  while (!age_.empty() && bytes_ + size > byteBound_) eraseLocked(entries_.find(age_.front()));
  if (size > byteBound_) return;
  age_.push_back(key);
  // The entry keeps its own position in age_, which lets eraseLocked unlink it without a search.
  entries_.emplace(key, Entry{t, std::move(body), std::prev(age_.end())});
  bytes_ += size;
}

// The flag is true for the caller that created the flight; that one must end it, or those who
// joined keep waiting.
std::pair<std::shared_ptr<Flight>, bool> ResponseCache::flightBegin(const std::string& key) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = flights_.try_emplace(key);
  if (fresh) it->second = std::make_shared<Flight>();
  return {it->second, fresh};
}

void ResponseCache::flightEnd(const std::string& key, const std::shared_ptr<Flight>& f, Body body) {
  {
    std::lock_guard lk(mu_);
    auto it = flights_.find(key);
    // Comparing the pointer keeps a late end of an old flight from removing a newer one under the
    // same key.
    if (it != flights_.end() && it->second == f) flights_.erase(it);
  }
  // Outside the lock: waking runs the followers' callbacks.
  f->end(std::move(body));
}

CacheStats ResponseCache::stats() const {
  std::lock_guard lk(mu_);
  CacheStats s{entries_.size(), bytes_, flights_.size(), 0};
  // This takes each flight's lock while holding the cache's, so code that holds a flight's lock
  // must not call into the cache.
  for (const auto& [key, f] : flights_) s.waiting += f->waiting();
  return s;
}

// Running flights are left alone, as their waiters still need to be woken.
void ResponseCache::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  age_.clear();
  bytes_ = 0;
}

ResponseCache& responseCache() {
  static ResponseCache tables;
  return tables;
}

Body cacheGet(const std::string& key) {
  // Hits are counted in this wrapper, not in ResponseCache::get, so direct calls on a cache object
  // leave the counters unchanged.
  Body b = responseCache().get(key);
  if (b) counters().cache_stored_hits.fetch_add(1, std::memory_order_relaxed);
  return b;
}
std::pair<std::shared_ptr<Flight>, bool> flightBegin(const std::string& key) {
  auto begun = responseCache().flightBegin(key);
  (begun.second ? counters().cache_misses : counters().cache_coalesced)
      .fetch_add(1, std::memory_order_relaxed);
  return begun;
}
void flightEnd(const std::string& key, const std::shared_ptr<Flight>& f, Body body) {
  responseCache().flightEnd(key, f, std::move(body));
}

// ---- captureWriter --------------------------------------------------------

captureWriter::captureWriter(std::string key, std::shared_ptr<Flight> f, ResponseCache* tables,
                             EndFn onEnd)
    : key_(std::move(key)),
      flight_(std::move(f)),
      tables_(tables ? tables : &responseCache()),
      onEnd_(std::move(onEnd)) {}

// A writer destroyed without finish still wakes its followers, with a null body; after finish this
// does nothing.
captureWriter::~captureWriter() {
  endFlight(nullptr);
}

void captureWriter::endFlight(Body body) {
  if (!flight_) return;
  // Emptying flight_ before the calls below makes any further endFlight a no-op. onEnd_ runs
  // before the followers wake.
  auto f = std::move(flight_);
  flight_ = nullptr;
  if (onEnd_) onEnd_(body);
  tables_->flightEnd(key_, f, std::move(body));
}

void captureWriter::writeHeader(ReplyHead& head) {
  ok_ = head.status == 200;
}

void captureWriter::write(std::string_view chunk, std::string& out) {
  out.append(chunk);
  // Only a 200 reply is copied, so any other status ends the flight with null.
  if (ok_) buf_.append(chunk);
}

void captureWriter::cut() {
  // Clearing ok_ makes the finish that follows store nothing, so a partial body never reaches the
  // cache or the followers.
  ok_ = false;
  buf_ = std::string();
}

void captureWriter::finish(std::string& out) {
  (void)out;
  Body body;
  if (ok_ && !buf_.empty()) {
    body = std::make_shared<const std::string>(std::move(buf_));
    // Stored before the flight ends: a request that comes once the flight is gone can then find
    // the body in the cache.
    tables_->put(key_, body);
  }
  buf_ = std::string();
  endFlight(std::move(body));
}

}  // namespace kevo::reply
