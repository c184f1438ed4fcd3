#pragma once
// Buffers kept between requests so that their pages stay mapped: a body read
// into a fresh string and freed afterwards lands on fresh pages every time
// (large blocks come straight from the system and go back when freed).
//
// Bounded both ways: at most maxBuffers strings, each kept only up to
// maxCapacity bytes of capacity (larger ones are freed). An empty pool hands out
// an empty string, so running dry costs an allocation, never a failure. Not
// thread-safe: one pool per thread (bodyPool) or per owner.

#include <cstddef>
#include <string>
#include <vector>

namespace kevo {

class BufferPool {
 public:
  // Buffers below this are not worth keeping: the allocator recycles small
  // blocks by itself.
  static constexpr size_t kWorthKeeping = 64 * 1024;

  BufferPool(size_t maxBuffers, size_t maxCapacity);

  // An empty string for a body of about `expected` bytes: the smallest kept
  // buffer that holds it, else the largest (it grows from there). A plain
  // empty string when the pool is empty or the body too small to be worth a
  // kept buffer (a small body rewritten elsewhere would let the buffer go).
  std::string take(size_t expected);
  // Keeps s (cleared) when there is room and its capacity is worth keeping and
  // not above the cap; frees it otherwise.
  void give(std::string&& s);
  // Frees every kept buffer.
  void clear();

  size_t size() const { return kept_.size(); }
  size_t keptBytes() const;

 private:
  size_t maxBuffers_;
  size_t maxCapacity_;
  std::vector<std::string> kept_;
};

// The calling thread's pool for request bodies: 4 buffers of up to 8 MiB.
// Threads that serve connections clear it when their last connection closes, so
// an idle process holds none.
BufferPool& bodyPool();

}  // namespace kevo
