// The conversation ledger through the real program: whether pruning keeps the
// provider's cached prefix follows the conversation's own replies, not whichever
// request of the same upstream answered last.

#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"
#include "support/tool_rounds.h"

namespace kevo::itest {
namespace {

class LedgerProxy : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }

  // extra: more config.json members, each followed by a comma.
  void start(const std::string& extra) {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(prog_.start(
        R"({)" + extra + R"("host":"127.0.0.1","port":)" + std::to_string(prog_.port()) +
        R"(,"upstreams":{"default":"http://127.0.0.1:)" + std::to_string(mock_.port()) + R"("}})"))
        << prog_.log();
  }

  // A chat request of conversation `conv` to an upstream that reports caching like a
  // provider (cached tokens: the prefix shared with the conversation's last body).
  Reply post(const json::Array& messages, const std::string& conv) {
    const std::string body = json::writeCompact(json::Value(
        json::Object{{"model", json::Value("m")}, {"messages", json::Value(messages)}}));
    return call(prog_.port(), {.method = "POST",
                               .target = "/v1/chat/completions",
                               .headers = {{"Content-Type", "application/json"},
                                           {"X-Mock-Conversation", conv},
                                           {"X-Mock-Prompt-Cache", "1"}},
                               .body = body});
  }

  // The messages the upstream last received for `conv`.
  json::Array forwarded(const std::string& conv) {
    const Reply r = call(
        mock_.port(),
        {.method = "GET", .target = "/_mock/last", .headers = {{"X-Mock-Conversation", conv}}});
    auto v = json::parse(r.body);
    if (!v || !v->isObject() || !v->find("messages")) return {};
    return v->find("messages")->arr();
  }

  Mock mock_;
  Program prog_{"ledger"};
};

// A round's 8,000-byte output, cut once stale, saves about 1,200 tokens: far
// below a batch of 8,192.
using testsupport::addToolRound;
using testsupport::chatMessage;

TEST_F(LedgerProxy, ASideRequestOfAnotherConversationDoesNotChangeHowOneCachingConversationPrunes) {
  // A system prompt long enough for the provider to cache (over 2,048 tokens).
  json::Array a{chatMessage("system", std::string(10000, 's')), chatMessage("user", "task")};
  addToolRound(a, 0);
  ASSERT_EQ(post(a, "a").status, 200);  // the first reply: nothing cached yet
  addToolRound(a, 1);
  ASSERT_EQ(post(a, "a").status, 200);  // its own reply now shows the cache read

  // A short side request (a title, say) on the same upstream: nothing cached.
  ASSERT_EQ(post({chatMessage("user", "name this chat")}, "side").status, 200);

  // Two stale outputs now, saving less than a batch: a conversation whose provider
  // caches keeps its prefix as it was sent.
  addToolRound(a, 2);
  addToolRound(a, 3);
  ASSERT_EQ(post(a, "a").status, 200);
  const json::Array sent = forwarded("a");
  ASSERT_EQ(sent.size(), a.size());
  EXPECT_EQ(sent[3].find("content")->strOr(), std::string(8000, 'a'))
      << "the side request's cache figures made this conversation prune as if nothing were "
         "cached";
  EXPECT_EQ(sent[6].find("content")->strOr(), std::string(8000, 'b'));
}

// A conversation whose cache expires after three seconds of idling (long enough
// that requests one after another never reach it, even under a sanitizer).
class LedgerIdle : public LedgerProxy {
 protected:
  void SetUp() override { start(R"("promptCacheTtlSeconds":3,)"); }
};

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LedgerIdle, EachBodyExtendsTheLastUntilTheCacheExpiresThenTheCutIsMade) {
  json::Array a{chatMessage("system", std::string(10000, 's')), chatMessage("user", "task")};
  json::Array previous;
  for (int r = 0; r < 6; ++r) {
    addToolRound(a, r);
    ASSERT_EQ(post(a, "a").status, 200);
    const json::Array sent = forwarded("a");
    ASSERT_EQ(sent.size(), a.size());
    // Under caching the governor waits for the tenth request: what went out before
    // goes out again, byte for byte.
    for (size_t j = 0; j < previous.size(); ++j)
      ASSERT_EQ(json::writeCompact(sent[j]), json::writeCompact(previous[j]))
          << "request " << r << ", message " << j;
    previous = sent;
  }
  const std::string log = prog_.logWith("[ledger] deferred cut");
  EXPECT_GT(count(log, "[ledger] deferred cut"), 0u) << log;
  EXPECT_EQ(count(log, "[ledger] made cut"), 0u) << log;
  EXPECT_EQ(previous[3].find("content")->strOr(), std::string(8000, 'a'));

  // Idle past the cache's lifetime: nothing cached is lost by cutting now.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // whole seconds in the ledger
  addToolRound(a, 6);
  ASSERT_EQ(post(a, "a").status, 200);
  const json::Array sent = forwarded("a");
  EXPECT_NE(sent[3].find("content")->strOr(), std::string(8000, 'a'));
  EXPECT_TRUE(sent[3].find("content")->strOr().starts_with("[KEVO:"));
  EXPECT_EQ(count(prog_.logWith("[ledger] made cut"), "[ledger] made cut"), 1u) << prog_.log();

  // The meter priced every reply.
  const Reply health = call(prog_.port(), {.target = "/health"});
  auto v = json::parse(health.body);
  ASSERT_TRUE(v && v->find("estimated_cost_saved")) << health.body;
}

}  // namespace
}  // namespace kevo::itest
