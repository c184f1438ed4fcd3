#include "kevoproxy/util/memo_cache.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevoproxy/util/hash128.h"

namespace kevo::util {
namespace {

Hash128 key(int i) {
  return hash128({"k", IntPart(i).view()});
}

TEST(Hash128, PartsAreDelimitedAndInputsDecide) {
  EXPECT_EQ(hash128({"ab", "c"}), hash128({"ab", "c"}));
  EXPECT_NE(hash128({"ab", "c"}), hash128({"a", "bc"}));
  EXPECT_NE(hash128({"abc"}), hash128({"abc", ""}));
  EXPECT_NE(hash128({"x", IntPart(1).view()}), hash128({"x", IntPart(256).view()}));
  const std::string big(100000, 'a');
  std::string other = big;
  other[77777] = 'b';
  EXPECT_NE(hash128({big}), hash128({other}));
}

TEST(MemoCache, RemembersAndKeepsKeysApart) {
  MemoCache<std::string> m(1 << 20);
  EXPECT_EQ(m.get(key(1)), nullptr);
  m.put(key(1), "one", 3);
  m.put(key(2), "two", 3);
  ASSERT_NE(m.get(key(1)), nullptr);
  EXPECT_EQ(*m.get(key(1)), "one");
  EXPECT_EQ(*m.get(key(2)), "two");
  m.put(key(1), "changed", 7);  // the first answer stays: results never change
  EXPECT_EQ(*m.get(key(1)), "one");
  m.clear();
  EXPECT_EQ(m.get(key(1)), nullptr);
  EXPECT_EQ(m.bytes(), 0u);
}

// Each shard keeps its budget; the least recently used leave first; a value too big
// for a shard is simply not kept.
TEST(MemoCache, StaysWithinItsBoundLeastRecentlyUsedOut) {
  using M = MemoCache<std::string>;
  const size_t capacity = 64 * 1024;
  M m(capacity);
  const size_t value = 1000;
  for (int i = 0; i < 2000; ++i) {
    m.put(key(i), std::string(value, 'x'), value);
    // Key 0 is read after every insertion: it stays the most recent in its shard.
    ASSERT_NE(m.get(key(0)), nullptr) << i;
    ASSERT_LE(m.bytes(), capacity);
  }
  EXPECT_EQ(*m.get(key(0)), std::string(value, 'x'));
  EXPECT_EQ(m.get(key(1)), nullptr);  // long gone
  EXPECT_GT(m.entries(), 16u);        // the budget is used, not left empty
  EXPECT_NE(m.get(key(1999)), nullptr);

  m.put(key(5000), std::string(capacity, 'y'), capacity);  // larger than a shard
  EXPECT_EQ(m.get(key(5000)), nullptr);
  EXPECT_LE(m.bytes(), capacity);
}

TEST(MemoCache, ConcurrentUseKeepsEveryAnswerRight) {
  MemoCache<std::string> m(32 * 1024);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const int k = (i * 7 + t) % 300;
        if (auto v = m.get(key(k))) {
          if (*v != std::to_string(k)) ++wrong;
        } else {
          m.put(key(k), std::to_string(k), 100);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(m.bytes(), 32u * 1024);
}

}  // namespace
}  // namespace kevo::util
