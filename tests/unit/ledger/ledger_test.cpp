#include "kevoproxy/ledger/ledger.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kevo::ledger {
namespace {

using transform::PromptCacheFigures;

TEST(Ledger, UpdateCountsAndAnswersTheRecordAsItWas) {
  InProcessLedger l;
  auto count = [](ConversationRecord& c) {
    ++c.requests;
    c.lastSeen = 100;
  };
  EXPECT_FALSE(l.update("a", count)) << "a new conversation has no record before";
  const auto before = l.update("a", count);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->requests, 1);
  EXPECT_EQ(l.get("a")->requests, 2);
  EXPECT_FALSE(l.get("b"));
}

// 10,000 conversations stay within the bound; the least recently used leave first.
TEST(Ledger, StaysWithinItsBoundLeastRecentlyUsedOut) {
  const std::string key0 = conversationKey("0123456789ab", "model", "api.example:443", "/v1");
  const size_t per = InProcessLedger::entryBytes(key0);
  InProcessLedger l(per * 100);
  for (int i = 0; i < 10000; ++i) {
    const std::string key =
        conversationKey(fmt::format("{:012x}", i), "model", "api.example:443", "/v1");
    l.update(key, [](ConversationRecord& c) { ++c.requests; });
    if (i == 50)
      l.get(conversationKey(fmt::format("{:012x}", 0), "model", "api.example:443", "/v1"));
    EXPECT_LE(l.bytes(), per * 100);
  }
  EXPECT_EQ(l.size(), 100u);
  EXPECT_TRUE(
      l.get(conversationKey(fmt::format("{:012x}", 9999), "model", "api.example:443", "/v1")));
  EXPECT_FALSE(
      l.get(conversationKey(fmt::format("{:012x}", 0), "model", "api.example:443", "/v1")));

  l.setCapBytes(per * 10);
  EXPECT_EQ(l.size(), 10u);
  l.setCapBytes(0);  // the newest record always stays
  EXPECT_EQ(l.size(), 1u);
}

TEST(Ledger, KeyTellsModelsAndUpstreamsApart) {
  EXPECT_NE(conversationKey("f", "m1", "h", "/v1"), conversationKey("f", "m2", "h", "/v1"));
  EXPECT_NE(conversationKey("f", "m", "h", "/v1"), conversationKey("f", "m", "h", "/v2"));
  EXPECT_EQ(conversationKey("f", "m", "h", "/p"), std::string("f\0m\0h/p", 7));
}

TEST(CacheSignal, TheConversationsOwnReplyWhenItShowedCachingElseTheUpstreams) {
  const PromptCacheFigures caching{50000, 40000}, none{300, 0}, firstReply{50000, 0};
  auto replied = [](PromptCacheFigures f) {
    ConversationRecord r;
    r.requests = 3;
    r.lastSeen = 1;
    r.replied = true;
    r.lastReply = f;
    return r;
  };
  const struct {
    const char* name;
    std::optional<ConversationRecord> record;
    PromptCacheFigures upstream, want;
  } cases[] = {
      {"a new conversation takes the upstream's word", std::nullopt, caching, caching},
      {"no reply yet: the upstream's", ConversationRecord{1, 1, false, {}}, none, none},
      {"its own caching reply outweighs another's side request", replied(caching), none, caching},
      {"its first reply read nothing yet: the upstream's stands", replied(firstReply), caching,
       caching},
      {"neither caches", replied(none), none, none},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheSignal(c.record, c.upstream), c.want) << c.name;
}

}  // namespace
}  // namespace kevo::ledger
