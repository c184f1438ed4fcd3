#include "kevoproxy/compress/sessions.h"

#include <gtest/gtest.h>

namespace kevo::compress {
namespace {

TEST(Sessions, KeySeparatesConversationModelAndUpstream) {
  EXPECT_EQ(sessionKey("abc", "m", "h:1", "/v1"), std::string("abc\0m\0h:1/v1", 12));
  SessionTable t;
  auto a = t.lookup(sessionKey("abc", "m", "h:1", ""));
  EXPECT_EQ(a, t.lookup(sessionKey("abc", "m", "h:1", "")));
  EXPECT_NE(a, t.lookup(sessionKey("abc", "other", "h:1", "")));
  EXPECT_NE(a, t.lookup(sessionKey("abc", "m", "h:2", "")));
  EXPECT_EQ(t.size(), 3u);
}

TEST(Sessions, SweepDueOncePerIntervalFirstCallerOnly) {
  SessionTable t;
  const int64_t start = 1'700'000'000;
  EXPECT_TRUE(t.sweepDue(start));  // the first request after start sweeps
  EXPECT_FALSE(t.sweepDue(start));
  EXPECT_FALSE(t.sweepDue(start + kSweepInterval - 1));
  EXPECT_TRUE(t.sweepDue(start + kSweepInterval));
  EXPECT_FALSE(t.sweepDue(start + kSweepInterval));  // a second caller in the same second
}

TEST(Sessions, SweepRemovesOnlyStatesIdleForMoreThanAnHour) {
  SessionTable t;
  const int64_t now = 1'700'000'000;
  auto fresh = t.lookup("fresh");
  fresh->lastUsed = now - (kIdleLifetime - 1);
  auto stale = t.lookup("stale");
  stale->lastUsed = now - (kIdleLifetime + 1);
  auto exact = t.lookup("exact");
  exact->lastUsed = now - kIdleLifetime;
  t.sweepSessions(now);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.lookup("fresh"), fresh);
  EXPECT_EQ(t.lookup("exact"), exact);
  // A request still holding a swept state keeps a valid one; the next gets a new one.
  stale->sumLen = 3;
  EXPECT_NE(t.lookup("stale"), stale);
  EXPECT_EQ(stale->sumLen, 3);
}

}  // namespace
}  // namespace kevo::compress
