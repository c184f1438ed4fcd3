/*
 * Recycles the heap storage of large strings so that later bodies need fewer allocations. Strings
 * handed to give are emptied but keep their capacity, and take moves one out to the caller, who
 * owns it until giving it back.
 */
#include "kevoproxy/util/buffer_pool.h"

#include <algorithm>

namespace kevo {

BufferPool::BufferPool(size_t maxBuffers, size_t maxCapacity)
    : maxBuffers_(maxBuffers), maxCapacity_(maxCapacity) {
  kept_.reserve(maxBuffers);
}

std::string BufferPool::take(size_t expected) {
  if (kept_.empty() || expected < kWorthKeeping) return {};
  // The smallest buffer that holds the body, else the largest.
  auto better = [expected](const std::string& a, const std::string& b) {
    // With capacities of 1, 2 and 4 MiB kept, expecting 1.5 MiB picks 2 and expecting 5 picks 4,
    // which must still grow.
    const bool aFits = a.capacity() >= expected;
    const bool bFits = b.capacity() >= expected;
    if (aFits != bFits) return aFits;
    return aFits ? a.capacity() < b.capacity() : a.capacity() > b.capacity();
  };
  auto pick = kept_.begin();
  for (auto it = kept_.begin() + 1; it != kept_.end(); ++it)
    if (better(*it, *pick)) pick = it;
  // Swapping with the last element lets pop_back remove the pick without shifting the others;
  // order in kept_ carries no meaning.
  std::swap(*pick, kept_.back());
  std::string out = std::move(kept_.back());
  kept_.pop_back();
  return out;
}

void BufferPool::give(std::string&& s) {
  const size_t cap = s.capacity();
  if (cap < kWorthKeeping || cap > maxCapacity_) {
    std::string().swap(s);
    return;
  }
  s.clear();
  if (kept_.size() < maxBuffers_) {
    kept_.push_back(std::move(s));
    return;
  }
  // Full: the larger buffer serves more bodies without growing.
  auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < cap) *smallest = std::move(s);
  // Move assignment may leave the replaced buffer in s, so its storage is released here.
  std::string().swap(s);
}

void BufferPool::clear() {
  std::vector<std::string>().swap(kept_);
  kept_.reserve(maxBuffers_);
}

size_t BufferPool::keptBytes() const {
  size_t n = 0;
  for (const auto& s : kept_) n += s.capacity();
  return n;
}

BufferPool& bodyPool() {
  // One pool per thread, so no locking is needed; each keeps at most four buffers of up to 8 MiB.
  thread_local BufferPool pool(4, 8u << 20);
  return pool;
}

}  // namespace kevo
