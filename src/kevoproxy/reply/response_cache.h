#pragma once
// The response cache and request coalescing: identical non-streaming chat
// requests are answered from memory for 10 minutes, and identical requests
// that arrive while the first is still being answered wait for its reply
// instead of going upstream themselves.
//
// Two process-wide tables behind one lock (entries and flights), held only for
// table operations, never while waiting or writing. Memory is bounded: bodies
// over 1 MiB are not stored, the table is emptied when it passes 512 entries,
// and the oldest entries leave first once keys and bodies pass 64 MiB.
//
// No Asio here: a follower registers a wake-up callback on the flight; the
// server turns that into an awaitable wait on its own I/O thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevoproxy/reply/filter.h"

namespace kevo::reply {

using CacheClock = std::chrono::steady_clock;
using CacheTime = CacheClock::time_point;
using Body = std::shared_ptr<const std::string>;

inline constexpr std::chrono::seconds kCacheLifetime{600};   // an entry this old is still served
inline constexpr size_t kMaxCachedBody = 1 << 20;            // longer bodies are not stored
inline constexpr size_t kMaxCacheEntries = 512;              // past this the table is emptied
inline constexpr size_t kCacheByteBound = size_t{64} << 20;  // keys + bodies; oldest leave first

// The key of a request: upstream name, upstream host:port followed by the
// request target as forwarded (path and query), SHA-256 of the forwarded
// headers and SHA-256 of the body as forwarded, joined by NUL. Anything that
// can change the answer (a credential in any header, a cookie, an organization,
// a deployment in the path, a version in the query) makes another key; secrets
// appear only hashed. The headers are taken by lower-cased name and value,
// sorted, so their order does not matter; those of headerLeftOutOfKey are not.
std::string cacheKey(std::string_view upstreamName, std::string_view upstreamHostAndTarget,
                     std::span<const HeaderField> headers, std::string_view body);

// The headers that cannot change an answer and stay out of the key: the
// hop-by-hop ones (Connection, Keep-Alive, Proxy-Connection, Proxy-Authorization,
// TE, Trailer, Transfer-Encoding, Upgrade), Host (the key holds the upstream),
// Content-Length (the body is in the key), Accept-Encoding, User-Agent, the
// proxy's X-Forwarded-For, the client libraries' telemetry (X-Stainless-*), and
// tracing (traceparent, tracestate, baggage, X-Request-Id). Case-insensitive.
bool headerLeftOutOfKey(std::string_view name);

// True when the body asks for a streamed reply ("stream": true anywhere, even
// inside a message text): such requests are never cached.
bool isStreaming(std::string_view body);

// One request in progress that identical requests may wait for. Ends once.
class Flight {
 public:
  // Calls wake exactly once when the flight ends: at once (on this thread) if
  // it already has, else on the leader's thread at its end. wake must not block.
  void onDone(std::function<void()> wake);
  bool done() const;
  // The leader's body; null when it is not to be shared. Meaningful once done.
  Body body() const;
  // Followers registered and not yet woken.
  size_t waiting() const;

 private:
  friend class ResponseCache;
  void end(Body body);

  mutable std::mutex mu_;
  bool done_ = false;
  Body body_;
  std::vector<std::function<void()>> waiters_;
};

struct CacheStats {
  size_t entries = 0;
  size_t bytes = 0;    // keys plus bodies
  size_t flights = 0;  // flights registered
  size_t waiting = 0;  // followers waiting on them
};

class ResponseCache {
 public:
  using Clock = std::function<CacheTime()>;

  // The clock and the byte bound are for tests; the process uses the defaults.
  explicit ResponseCache(Clock now = {}, size_t byteBound = kCacheByteBound);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // The stored body when its entry is at most 10 minutes old; an older entry
  // is deleted.
  Body get(const std::string& key);
  // Stores a body (not over 1 MiB), replacing the key's older entry.
  void put(const std::string& key, Body body);
  // The flight registered for key (the caller follows) or a new one (leads).
  std::pair<std::shared_ptr<Flight>, bool> flightBegin(const std::string& key);
  // Unregisters the flight if it is still the key's, then hands body (null:
  // nothing to share) to its followers and wakes them.
  void flightEnd(const std::string& key, const std::shared_ptr<Flight>& f, Body body);

  CacheStats stats() const;
  // Replaces the clock (tests move time forward).
  void setClock(Clock now);
  // Drops every entry (tests start from an empty table); flights stay.
  void clear();

 private:
  struct Entry {
    CacheTime at;
    Body body;
    std::list<std::string>::iterator order;  // position in age_
  };
  CacheTime now() const;
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  mutable std::mutex mu_;
  Clock now_;
  size_t byteBound_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> age_;  // keys, oldest stored first
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

// The process's tables and the operations the handler uses on them.
ResponseCache& responseCache();
Body cacheGet(const std::string& key);
std::pair<std::shared_ptr<Flight>, bool> flightBegin(const std::string& key);
void flightEnd(const std::string& key, const std::shared_ptr<Flight>& f, Body body);

// The reply filter of a leading request: passes every byte on and keeps a copy
// of a 200 reply. At its finish a complete 200 body is stored and handed to
// the followers; a reply that was not 200, was cut or failed hands them
// nothing, so they go upstream themselves. Ends its flight at the latest when
// destroyed, so no follower is left waiting whatever way the leader ends.
// onEnd, when given, is told the same at the same moment (instances that share
// a store hand the body to each other's followers).
class captureWriter : public Filter {
 public:
  using EndFn = std::function<void(const Body& body)>;
  captureWriter(std::string key, std::shared_ptr<Flight> f, ResponseCache* tables = nullptr,
                EndFn onEnd = {});
  ~captureWriter() override;

  void writeHeader(ReplyHead& head) override;
  void write(std::string_view chunk, std::string& out) override;
  void cut() override;
  void finish(std::string& out) override;

 private:
  void endFlight(Body body);

  std::string key_;
  std::shared_ptr<Flight> flight_;
  ResponseCache* tables_;
  EndFn onEnd_;
  std::string buf_;
  bool ok_ = false;  // status 200 and nothing failed so far
};

}  // namespace kevo::reply
