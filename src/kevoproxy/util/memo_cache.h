#pragma once
// A bounded memo for the results of pure per-text functions, kept across requests:
// an agent resends its whole history each turn, so almost every text was seen
// before. Keyed by a 128-bit hash of everything the result depends on.
//
// Sharded: each shard has its own mutex, held only for the table operation (never
// while a result is computed or copied out). Each shard keeps its share of the byte
// budget; the least recently used entries leave first. A full cache, an entry too
// large for a shard or an allocation failure only means forgetting: the caller that
// finds nothing computes the result again.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kevoproxy/util/hash128.h"

namespace kevo::util {

// The process-wide switch of every memo (on by default; off for tests and benchmarks
// that compare or time the work without it). A memo that is off computes every time.
inline std::atomic<bool> gMemoEnabled{true};
inline bool memoEnabled() {
  return gMemoEnabled.load(std::memory_order_relaxed);
}
inline void setMemoEnabled(bool on) {
  gMemoEnabled.store(on, std::memory_order_relaxed);
}

template <class V>
class MemoCache {
 public:
  // Bookkeeping counted per entry on top of the bytes its value declares.
  static constexpr size_t kEntryOverhead = 128;
  static constexpr size_t kShards = 16;

  explicit MemoCache(size_t capacityBytes) : shardCapacity_(capacityBytes / kShards) {}

  // The remembered value, or null.
  std::shared_ptr<const V> get(const Hash128& key) {
    Shard& sh = shardOf(key);
    std::lock_guard<std::mutex> lock(sh.mu);
    auto it = sh.index.find(key);
    if (it == sh.index.end()) return nullptr;
    sh.lru.splice(sh.lru.begin(), sh.lru, it->second);  // now the most recent
    return it->second->value;
  }

  // Whether a value of about `bytes` bytes would be remembered at all: a caller
  // asks before copying a large result only to see it refused.
  bool keeps(size_t bytes) const { return bytes + kEntryOverhead <= shardCapacity_; }

  // Remembers `value`, which holds about `bytes` bytes. Never throws.
  void put(const Hash128& key, V value, size_t bytes) noexcept {
    const size_t cost = bytes + kEntryOverhead;
    if (!keeps(bytes)) return;
    std::vector<std::shared_ptr<const V>> evicted;  // freed after the lock is let go
    try {
      auto v = std::make_shared<const V>(std::move(value));
      Shard& sh = shardOf(key);
      std::lock_guard<std::mutex> lock(sh.mu);
      if (sh.index.count(key)) return;  // another request computed it meanwhile
      sh.lru.push_front(Node{key, std::move(v), cost});
      try {
        sh.index.emplace(key, sh.lru.begin());
      } catch (...) {
        sh.lru.pop_front();
        return;
      }
      sh.bytes += cost;
      while (sh.bytes > shardCapacity_) {
        Node& last = sh.lru.back();
        sh.bytes -= last.bytes;
        sh.index.erase(last.key);
        evicted.push_back(std::move(last.value));
        sh.lru.pop_back();
      }
    } catch (...) {
      // Out of memory: not remembering is always correct.
    }
  }

  void clear() {
    for (Shard& sh : shards_) {
      std::list<Node> old;
      {
        std::lock_guard<std::mutex> lock(sh.mu);
        sh.index.clear();
        old.swap(sh.lru);
        sh.bytes = 0;
      }
    }
  }

  // Bytes and entries held now (the sum over the shards).
  size_t bytes() {
    size_t n = 0;
    for (Shard& sh : shards_) {
      std::lock_guard<std::mutex> lock(sh.mu);
      n += sh.bytes;
    }
    return n;
  }
  size_t entries() {
    size_t n = 0;
    for (Shard& sh : shards_) {
      std::lock_guard<std::mutex> lock(sh.mu);
      n += sh.index.size();
    }
    return n;
  }

 private:
  struct Node {
    Hash128 key;
    std::shared_ptr<const V> value;
    size_t bytes;
  };
  struct KeyHash {
    size_t operator()(const Hash128& h) const { return static_cast<size_t>(h.lo); }
  };
  struct Shard {
    std::mutex mu;
    std::list<Node> lru;  // most recent first
    std::unordered_map<Hash128, typename std::list<Node>::iterator, KeyHash> index;
    size_t bytes = 0;
  };

  Shard& shardOf(const Hash128& key) { return shards_[key.hi % kShards]; }

  const size_t shardCapacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace kevo::util
