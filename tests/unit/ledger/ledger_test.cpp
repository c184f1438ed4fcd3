/*
 * Checks the in-process store of conversation records and the cache signal derived from them. An
 * update changes a record through a callback and answers the state from before it, while a byte
 * cap pushes out old records. The keys must keep models, upstreams and conversations apart. The
 * signal weighs a conversation's own replies against those of its upstream, both gathered through
 * noteReply.
 */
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
  // Every key below has a 12-digit first part like this one, so they are equally long and this
  // one's size holds for all of them.
  const std::string key0 = conversationKey("0123456789ab", "model", "api.example:443", "/v1");
  const size_t per = InProcessLedger::entryBytes(key0);
  InProcessLedger l(per * 100);
  for (int i = 0; i < 10000; ++i) {
    const std::string key =
        conversationKey(fmt::format("{:012x}", i), "model", "api.example:443", "/v1");
    l.update(key, [](ConversationRecord& c) { ++c.requests; });
    // Looks key 0 up before the cap of 100 records is reached. Thousands of newer keys follow, so
    // it is still expected to be gone at the end.
    if (i == 50)
      l.get(conversationKey(fmt::format("{:012x}", 0), "model", "api.example:443", "/v1"));
    EXPECT_LE(l.bytes(), per * 100);
  }
  EXPECT_EQ(l.size(), 100u);
  EXPECT_TRUE(
      l.get(conversationKey(fmt::format("{:012x}", 9999), "model", "api.example:443", "/v1")));
  EXPECT_FALSE(
      l.get(conversationKey(fmt::format("{:012x}", 0), "model", "api.example:443", "/v1")));

  // Lowering the cap evicts at once, without waiting for the next update.
  l.setCapBytes(per * 10);
  EXPECT_EQ(l.size(), 10u);
  l.setCapBytes(0);  // the newest record always stays
  EXPECT_EQ(l.size(), 1u);
}

TEST(Ledger, KeyTellsModelsAndUpstreamsApart) {
  EXPECT_NE(conversationKey("f", "m1", "h", "/v1"), conversationKey("f", "m2", "h", "/v1"));
  EXPECT_NE(conversationKey("f", "m", "h", "/v1"), conversationKey("f", "m", "h", "/v2"));
  // The length is passed because the key holds NUL bytes; without it the string would end after
  // the f.
  EXPECT_EQ(conversationKey("f", "m", "h", "/p"), std::string("f\0m\0h/p", 7));
}

TEST(CacheSignal, CachingOnceSeenStaysAndAMissOrAnotherConversationsReplyDoesNotUndoIt) {
  const PromptCacheFigures caching{50000, 40000}, small{300, 0}, miss{50000, 0};
  // Replays the replies in the order given, which matters: caching then miss still counts as
  // caching.
  auto after = [](std::initializer_list<PromptCacheFigures> replies) {
    ConversationRecord r;
    for (const PromptCacheFigures& f : replies) noteReply(r, f);
    return r;
  };
  const struct {
    const char* name;
    std::optional<ConversationRecord> own, upstream;
    PromptCacheFigures upstreamLast, want;
  } cases[] = {
      {"a new conversation takes the upstream's last word", std::nullopt, std::nullopt, caching,
       caching},
      {"the upstream cached once: a title request's reply after it does not count", std::nullopt,
       after({caching, small}), small, caching},
      {"its own caching reply outweighs the upstream's", after({caching}), after({miss}), small,
       caching},
      {"the miss after its own cut does not undo caching", after({caching, miss}), std::nullopt,
       miss, caching},
      {"its first reply read nothing yet: the upstream's stands", after({miss}), after({caching}),
       miss, caching},
      {"two long prompts that read nothing: not caching", after({miss, miss}), after({caching}),
       caching, miss},
      {"short prompts say nothing", after({small, small, small}), std::nullopt, small, small},
  };
  // For example, one long miss of its own leaves the upstream's caching record in charge, but a
  // second one outweighs it, even when the upstream's last reply was cached.
  for (const auto& c : cases)
    EXPECT_EQ(cacheSignal(c.own, c.upstream, c.upstreamLast), c.want) << c.name;
  // Different first characters keep an upstream's key from ever equalling this conversation's.
  EXPECT_NE(upstreamKey("h", "/v1").front(), conversationKey("f", "m", "h", "/v1").front());
}

}  // namespace
}  // namespace kevo::ledger
