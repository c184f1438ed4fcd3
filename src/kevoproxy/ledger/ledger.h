#pragma once
// The conversation ledger: what the proxy knows of each conversation across its
// requests (how many it made, when the last one came, what the provider reported of
// its prompt cache on the conversation's own last reply). A conversation is its
// session key: fingerprint, model, upstream.
//
// Bounded in memory, least recently used out. Losing a record (eviction, restart)
// is a cold start, never an error. Behind a small store interface so that a store
// shared by several instances can stand in for the in-process one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kevoproxy/transform/forward_memory.h"
#include "kevoproxy/transform/prompt_cache.h"

namespace kevo::ledger {

// The default bound of the in-process ledger.
inline constexpr size_t kDefaultLedgerBytes = size_t{64} << 20;

// fingerprint, NUL, model, NUL, upstream host (with port) and base path: the
// history summary's session key too.
std::string conversationKey(std::string_view fingerprint, std::string_view model,
                            std::string_view upstreamHost, std::string_view upstreamBasePath);

struct ConversationRecord {
  int64_t requests = 0;                     // requests seen, the current one included once counted
  int64_t lastSeen = 0;                     // Unix seconds of the last request; 0 before the first
  bool replied = false;                     // lastReply holds a reply's figures
  transform::PromptCacheFigures lastReply;  // the conversation's own last reply
  // A provider that caches keeps caching: one reply that read from the cache says so
  // for good, whatever a later reply after a cut or a miss reports.
  bool cachedEver = false;
  transform::PromptCacheFigures lastCaching;  // the last reply that read from the cache
  int64_t uncachedReplies = 0;  // replies of more than 2,048 prompt tokens that read nothing
  // What its last request forwarded for each entry the proxy rewrote; none before.
  std::shared_ptr<const transform::ForwardMemory> forwarded{};

  bool operator==(const ConversationRecord&) const = default;
};

// Where records live. Thread-safe; a missing record reads as none.
class LedgerStore {
 public:
  virtual ~LedgerStore() = default;
  virtual std::optional<ConversationRecord> get(const std::string& key) = 0;
  // Reads, changes and writes the record of key in one step (the conversation's
  // lock); a missing record starts empty. Returns the record as it was before.
  virtual std::optional<ConversationRecord> update(
      const std::string& key, const std::function<void(ConversationRecord&)>& change) = 0;
};

// The in-process store: one table under one mutex (held for table operations
// only), bounded by the bytes its keys and records take.
class InProcessLedger : public LedgerStore {
 public:
  explicit InProcessLedger(size_t capBytes = kDefaultLedgerBytes) : cap_(capBytes) {}

  std::optional<ConversationRecord> get(const std::string& key) override;
  std::optional<ConversationRecord> update(
      const std::string& key, const std::function<void(ConversationRecord&)>& change) override;

  // A smaller bound evicts at once.
  void setCapBytes(size_t capBytes);
  size_t capBytes() const;
  size_t bytes() const;
  size_t size() const;
  void clear();

  // What one record costs the bound: its key, its record, its memory and the
  // table's nodes.
  static size_t entryBytes(const std::string& key, const ConversationRecord& record = {});

 private:
  struct Entry {
    ConversationRecord record;
    std::list<std::string>::iterator lru;
    size_t bytes = 0;  // entryBytes when last changed
  };
  void evictLocked();

  mutable std::mutex mu_;
  size_t cap_;
  size_t bytes_ = 0;
  std::list<std::string> lru_;  // most recently used first
  std::unordered_map<std::string, Entry> table_;
};

// The process's ledger.
InProcessLedger& ledger();

// Takes a reply's figures into a record (a conversation's or an upstream's).
void noteReply(ConversationRecord& record, const transform::PromptCacheFigures& reply);

// The record of an upstream as a whole (host with port, and base path): its replies
// for every conversation. Never equal to a conversation's key.
std::string upstreamKey(std::string_view upstreamHost, std::string_view upstreamBasePath);

// What a request's pruning should assume of the provider's prompt cache: caching
// once the conversation's own replies read from the cache; not caching once two of
// its long prompts read nothing; before that, caching when any reply of the upstream
// ever read from it, else what the upstream last reported. A side request of another
// conversation (a title, a count) with nothing cached, a conversation's first reply
// (nothing to read yet) or the miss after a cut thus never make a caching
// conversation prune as if nothing were cached.
transform::PromptCacheFigures cacheSignal(const std::optional<ConversationRecord>& record,
                                          const std::optional<ConversationRecord>& upstreamRecord,
                                          const transform::PromptCacheFigures& upstreamLast);

// What the provider charges, per token or any unit as long as all three share it.
struct Prices {
  double read = 0.1;      // a token read from the provider's prompt cache
  double write = 1.25;    // a prompt token written to the cache
  double uncached = 1.0;  // a prompt token neither read nor written

  bool operator==(const Prices&) const = default;
};

// "read=0.1 write=1.25 uncached=1.0", any part absent keeping its default; none when
// a part does not read as a non-negative number.
std::optional<Prices> parsePrices(std::string_view text);
// The prices of an upstream by name (upstreamPrices), else the defaults.
Prices pricesOf(const std::map<std::string, std::string>& table, std::string_view upstream);

// What the governor knows of a conversation at a request.
struct GovernorView {
  bool caching = false;  // its upstream reports caching (its own last reply, else others')
  bool cold = false;     // nothing cached to lose: its first request, or idle past the TTL
  int64_t requests = 0;  // requests it made, this one included
};

// A cut pays when what it removes, read on each of the n expected later requests,
// outweighs writing everything after it again: S*r*n > R*(w-r) * margin. n is the
// requests made so far, at least cutMinRequests; no cut under caching before
// cutMinRequests nor below pruneBatchTokens. Without caching, or with a cold cache,
// every cut is made.
bool shouldCut(const GovernorView& v, const transform::CutEstimate& e, const Settings& s,
               const Prices& p);

}  // namespace kevo::ledger
