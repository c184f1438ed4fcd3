/*
 * Tests a pool that keeps the memory of used strings so that later bodies can reuse it without
 * allocating again. Strings go in through give and come back empty from take; the constructor
 * bounds how many are kept and how large each may be. Most tests use a pool of their own, while
 * the last uses the shared per-thread one and must clean up after itself.
 */
#include "kevoproxy/util/buffer_pool.h"

#include <thread>

#include <gtest/gtest.h>

namespace kevo {
namespace {

std::string withCapacity(size_t n) {
  std::string s;
  // Reserving first fixes the capacity, and the 100 characters leave content behind, so a test can
  // tell that the pool empties what it hands out.
  s.reserve(n);
  s.assign(100, 'x');
  return s;
}

TEST(BufferPool, GivesBackKeptCapacityEmpty) {
  BufferPool pool(2, 1 << 20);
  std::string a = withCapacity(200 << 10);
  // Noted before the move, to prove later that the same block returns.
  const char* mem = a.data();
  pool.give(std::move(a));
  ASSERT_EQ(pool.size(), 1u);
  std::string b = pool.take(150 << 10);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), mem);  // the same block: its pages are still mapped
  EXPECT_GE(b.capacity(), 200u << 10);
  EXPECT_EQ(pool.size(), 0u);
  // Running dry is an ordinary empty string.
  EXPECT_EQ(pool.take(150 << 10).capacity(), std::string().capacity());
}

TEST(BufferPool, KeepsOnlyBuffersWithinTheBounds) {
  struct Case {
    const char* name;
    size_t capacity;
    bool kept;
  };
  const Case cases[] = {
      {"small: the allocator recycles those anyway", 4 << 10, false},
      {"body-sized", 300 << 10, true},
      {"at the cap", 1 << 20, true},
      {"above the cap: freed so a huge body does not stay", (1 << 20) + 4096, false},
  };
  for (const auto& c : cases) {
    BufferPool pool(2, 1 << 20);
    pool.give(withCapacity(c.capacity));
    EXPECT_EQ(pool.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(BufferPool, FullPoolKeepsTheLargest) {
  BufferPool pool(2, 8 << 20);
  pool.give(withCapacity(100 << 10));
  pool.give(withCapacity(400 << 10));
  pool.give(withCapacity(200 << 10));  // replaces the 100 KiB one
  pool.give(withCapacity(80 << 10));   // smaller than both: freed
  ASSERT_EQ(pool.size(), 2u);
  // 400 and 200 KiB make 600; keeping the 100 KiB buffer instead would give only 500. The upper
  // bound leaves room for capacities rounded up.
  EXPECT_GE(pool.keptBytes(), (600u << 10));
  EXPECT_LT(pool.keptBytes(), (700u << 10));
}

TEST(BufferPool, TakesTheSmallestThatFitsElseTheLargest) {
  struct Case {
    const char* name;
    size_t expected;
    size_t want;  // the capacity handed out (at least), 0 for none
  };
  const Case cases[] = {
      {"fits the smallest", 100 << 10, 200 << 10},
      {"fits only the large one", 300 << 10, 1 << 20},
      {"fits none: the largest, which grows least", 2 << 20, 1 << 20},
      {"a small body leaves the kept buffers alone", 2048, 0},
  };
  for (const auto& c : cases) {
    BufferPool pool(4, 8 << 20);
    // The larger buffer goes in first, so simply handing out the oldest would fail the first case.
    pool.give(withCapacity(1 << 20));
    pool.give(withCapacity(200 << 10));
    std::string got = pool.take(c.expected);
    if (c.want == 0) {
      EXPECT_LT(got.capacity(), BufferPool::kWorthKeeping) << c.name;
      EXPECT_EQ(pool.size(), 2u) << c.name;
    } else {
      EXPECT_GE(got.capacity(), c.want) << c.name;
      // Without an upper bound, the 1 MiB buffer would also pass where 200 KiB is wanted; here the
      // bound is 300 KiB.
      EXPECT_LT(got.capacity(), c.want + (c.want / 2)) << c.name;
      EXPECT_EQ(pool.size(), 1u) << c.name;
    }
  }
}

TEST(BufferPool, ClearFreesEverything) {
  BufferPool pool(4, 8 << 20);
  for (int i = 0; i < 4; ++i) pool.give(withCapacity(1 << 20));
  EXPECT_EQ(pool.size(), 4u);
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST(BufferPool, BodyPoolIsPerThread) {
  // This pool outlives the test, so it is emptied before and after.
  bodyPool().clear();
  bodyPool().give(withCapacity(1 << 20));
  // Starts at 1 so that the check for 0 passes only if the thread really wrote its result.
  size_t other = 1;
  std::thread([&] { other = bodyPool().size(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(bodyPool().size(), 1u);
  bodyPool().clear();
}

}  // namespace
}  // namespace kevo
