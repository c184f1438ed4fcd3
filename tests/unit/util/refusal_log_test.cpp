#include "kevoproxy/util/refusal_log.h"

#include <string>

#include <gtest/gtest.h>

namespace kevo {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OncePerKeyAMinute) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + 1h;
  EXPECT_TRUE(log.due("proxy 10.0.0.1", t0));
  EXPECT_FALSE(log.due("proxy 10.0.0.1", t0 + 59s));
  EXPECT_TRUE(log.due("proxy 10.0.0.2", t0 + 1s));
  EXPECT_TRUE(log.due("panel 10.0.0.1", t0 + 1s));
  EXPECT_TRUE(log.due("proxy 10.0.0.1", t0 + 60s));
  EXPECT_FALSE(log.due("proxy 10.0.0.1", t0 + 61s));
}

TEST(RefusalLog, TheTableStaysBounded) {
  RefusalLog log(3);
  const auto t0 = RefusalLog::Clock::time_point{} + 1h;
  for (const char* peer : {"a0", "a1", "a2"}) EXPECT_TRUE(log.due(peer, t0));
  // Full of fresh addresses: a new one gets no line and no room.
  EXPECT_FALSE(log.due("b", t0 + 1s));
  EXPECT_EQ(log.size(), 3u);
  // Once they are stale they make room.
  EXPECT_TRUE(log.due("b", t0 + 60s));
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
}  // namespace kevo
