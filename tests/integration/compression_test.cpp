// History compression through the real Server against tools/mock-upstream: the
// mock answers summary requests with a deterministic summary (and scripted
// faults by the summarizer's model name), so the whole road runs on sockets.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/compress/driver.h"
#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/reply/notice.h"
#include "kevoproxy/server/server.h"

namespace kevo::itest {

using srv::Server;
using srv::ServerOptions;
using srv::Stats;
namespace {

using namespace std::chrono_literals;

// The driver's clock: real time plus what a test has skipped forward.
std::atomic<int64_t> skippedSeconds{0};

// One server and one mock serve the whole suite, so the mock's summary count carries over from
// test to test. Tests therefore compare counts with a starting value and use conversation tags of
// their own. A request goes from post() through the server to the mock; forwarded() reads from the
// echoed reply what arrived there, while summaries() asks the mock directly about the summary
// requests it received.
class Compression : public ::testing::Test {
 protected:
  // The mock must exist before configure(), which puts its port into the upstream address, and the
  // config is applied before Start(). Listen port 0 lets the system pick a free port, which post()
  // learns from BoundPort().
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    mock_ = new Mock();
    server_ = new Server(ServerOptions{.threads = 2, .listenPort = 0});
    configure();
    ASSERT_EQ(server_->Start(), "");
  }
  static void TearDownTestSuite() {
    // The server goes before the mock, because the mock is its upstream.
    delete server_;
    delete mock_;
    server_ = nullptr;
    mock_ = nullptr;
  }
  void SetUp() override {
    auto& deps = compress::driverDeps();
    // The replaced clock lets a test jump over the block period without sleeping. skippedSeconds
    // is only ever added to, so a later test starts from the time already skipped.
    deps.now = [] {
      return compress::SysClock::now() + std::chrono::seconds(skippedSeconds.load());
    };
    // Keeps the case of the stalled summarizer short: the request has to wait out this limit
    // before it is forwarded uncompressed.
    deps.summaryTimeout = 2s;
    configure();
  }
  void TearDown() override {
    // driverDeps() hands out a reference to state outside the fixture, so clock and time limit
    // must be put back or they would leak into later suites.
    auto& deps = compress::driverDeps();
    deps.now = [] { return compress::SysClock::now(); };
    deps.summaryTimeout = compress::kSummaryTimeout;
    Config c = DefaultConfig();
    Apply(c);
  }

  // Builds a complete config from the defaults on each call, so nothing set by an earlier call
  // survives. An empty summarizeModel makes the summary request use the chat request's own model;
  // notify left unset still produces the notice, and only false turns it off.
  static void configure(std::string summarizeModel = {}, std::optional<bool> notify = {}) {
    Config c = DefaultConfig();
    c.host = "127.0.0.1";
    c.upstreams = {{"default", "http://127.0.0.1:" + std::to_string(mock_->port())}};
    // Small limits so that short conversations qualify: four exchanges carry over 1,600 characters
    // of content. With keepRecent at 2, a conversation of 10 messages is cut at index 8 and
    // messages 8 and 9 stay as they are.
    c.compressThreshold = 200;
    c.compressEvery = 4;
    c.keepRecent = 2;
    c.pruneArchive = false;
    c.summarizeModel = std::move(summarizeModel);
    c.notify = notify;
    Apply(c);
  }

  // system, n exchanges of about 50 tokens each, a last user turn; tag keeps
  // conversations of different tests apart.
  static json::Array conversation(const std::string& tag, int exchanges) {
    json::Array a{msg("system", "be brief")};
    for (int i = 0; i < exchanges; ++i) {
      a.push_back(msg("user", tag + " question " + std::to_string(i) + std::string(200, 'q')));
      a.push_back(msg("assistant", "answer " + std::to_string(i) + std::string(200, 'a')));
    }
    // Ends on a user turn, so the length is 2 * exchanges + 2: four exchanges give 10 messages.
    a.push_back(msg("user", "go on"));
    return a;
  }
  static json::Value msg(std::string role, std::string content) {
    return json::Value(json::Object{{"role", json::Value(std::move(role))},
                                    {"content", json::Value(std::move(content))}});
  }
  static void addTurn(json::Array& a, const std::string& text) {
    // The assistant message comes first because the conversation ends on a user turn; roles keep
    // alternating and the length grows by two.
    a.push_back(msg("assistant", "done"));
    a.push_back(msg("user", text));
  }

  static std::string body(const json::Array& messages, bool stream = false) {
    // Model and prompt_cache_key are the same for every conversation, so only the message texts
    // tell two tests apart.
    json::Value v(json::Object{
        {"model", "mock-model"}, {"messages", json::Value(messages)}, {"prompt_cache_key", "k"}});
    if (stream) v.set("stream", true);
    return json::writeCompact(v);
  }

  Reply post(const std::string& b, bool echo) {
    Request r{.method = "POST", .target = "/v1/chat/completions", .body = b};
    r.headers.push_back({"Content-Type", "application/json"});
    // With the echo header the mock returns the request it received instead of a completion, so a
    // test checks either the forwarded messages or the notice in the reply, not both at once.
    if (echo) r.headers.push_back({"X-Mock-Echo", "1"});
    return call(server_->BoundPort(), r);
  }

  // The messages the upstream received, from the mock's echo.
  static json::Array forwarded(const Reply& r) {
    // The echo holds the forwarded body as a JSON string, hence the second parse. A reply of
    // another shape gives an empty array, which makes the callers' size checks fail.
    auto echo = json::parse(r.body);
    if (!echo || !echo->find("body")) return {};
    auto sent = json::parse(echo->find("body")->str());
    if (!sent || !sent->find("messages")) return {};
    return sent->find("messages")->arr();
  }

  struct Summaries {
    // Counts since the mock started, not since the test began.
    int64_t count = 0;
    json::Value last;  // the last summary request's body
  };
  static Summaries summaries() {
    Reply r = call(mock_->port(), {.target = "/_mock/summaries"});
    Summaries s;
    auto v = json::parse(r.body);
    if (!v) return s;
    s.count = *v->find("count")->asInt();
    // The mock sends the last request as JSON text inside a string; if that does not parse, last
    // stays a default value while count is still set.
    if (auto last = json::parse(v->find("last")->str())) s.last = std::move(*last);
    return s;
  }
  static std::string summaryText(const json::Value& request) {
    // The first message carries everything: the prompt, then the rendered span or the old summary
    // with the newer messages.
    return request.find("messages")->arr()[0].find("content")->str();
  }

  static Mock* mock_;
  static Server* server_;
};

Mock* Compression::mock_ = nullptr;
Server* Compression::server_ = nullptr;

std::string contentOf(const json::Value& m) {
  // Missing or non-string content becomes an empty string, so a wrong message fails an expectation
  // instead of dereferencing null.
  const json::Value* c = m.find("content");
  return c && c->isString() ? c->str() : std::string();
}

TEST_F(Compression, OneSummaryReusedThenExtended) {
  const int64_t start = summaries().count;
  json::Array conv = conversation("reuse", 4);  // 10 messages; the span is [1, 8)

  Reply r = post(body(conv), true);
  ASSERT_EQ(r.status, 200) << r.body;
  // The header gives the index of the first message kept, 10 - 2 = 8. That number includes the
  // leading system message, although the summarized span starts at 1 and holds seven messages.
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8");
  Summaries s = summaries();
  ASSERT_EQ(s.count, start + 1);
  // The summary request: the request's own model, the prompt, the rendered span.
  EXPECT_EQ(s.last.find("model")->str(), "mock-model");
  EXPECT_EQ(s.last.find("max_tokens")->numberText(), "4000");
  EXPECT_EQ(s.last.find("temperature")->numberText(), "0");
  const std::string first = summaryText(s.last);
  EXPECT_TRUE(first.starts_with(compress::kSummaryPrompt));
  EXPECT_TRUE(first.ends_with(compress::renderForSummary(conv, 1, 8))) << first;

  json::Array sent = forwarded(r);
  ASSERT_EQ(sent.size(), 4u) << r.body;
  // Four messages remain: the original system message, the summary as a second system message, and
  // the two recent ones.
  EXPECT_EQ(sent[0], conv[0]);
  EXPECT_EQ(sent[1].find("role")->str(), "system");
  const std::string summary1 = contentOf(sent[1]);
  EXPECT_TRUE(summary1.starts_with(
      "[KEVO-proxy: earlier conversation (8 messages) compressed to summary]\n"))
      << summary1;
  EXPECT_NE(summary1.find("\n\n## Task\nMock summary of "), std::string::npos);
  EXPECT_EQ(sent[2], conv[8]);
  EXPECT_EQ(sent[3], conv[9]);
  // The echo reply has no choices: the notice writer leaves it as it is.
  EXPECT_EQ(json::parse(r.body)->find("choices"), nullptr);

  // One more turn: not due yet, the same summary, no new call.
  addTurn(conv, "next");
  // Now 12 messages, so the cut could move from 8 to 10, less than compressEvery. The old cut
  // stays, and messages 8 to 11 follow the system message and the summary: six in all.
  r = post(body(conv), true);
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8");
  EXPECT_EQ(summaries().count, start + 1);
  sent = forwarded(r);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(contentOf(sent[1]), summary1);

  // Two more: due, the summary is extended with the messages since.
  addTurn(conv, "again");
  addTurn(conv, "and again");
  // Now 16 messages: the cut can move to 14, six past the old one, which reaches compressEvery.
  r = post(body(conv), true);
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "14");
  s = summaries();
  ASSERT_EQ(s.count, start + 2);
  const std::string second = summaryText(s.last);
  // Drops the proxy's heading line and the blank line after it; the + 2 skips the two newlines, so
  // the text starts at "## Task".
  const std::string oldSummary = summary1.substr(summary1.find("\n\n## Task") + 2);
  EXPECT_NE(second.find("Existing summary of earlier messages:\n" + oldSummary +
                        "\n\nMessages since then, to fold into an updated summary:\n"),
            std::string::npos);
  sent = forwarded(r);
  ASSERT_EQ(sent.size(), 4u);
  const std::string summary2 = contentOf(sent[1]);
  EXPECT_TRUE(summary2.starts_with("[KEVO-proxy: earlier conversation (14 messages)"));
  EXPECT_NE(summary2.find(oldSummary + "\n## Update\nFolded "), std::string::npos);
}

TEST_F(Compression, NoticeInTheJsonReplyOnlyAfterAFreshSummary) {
  json::Array conv = conversation("notice-json", 4);
  Reply r = post(body(conv), false);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8");
  auto v = json::parse(r.body);
  ASSERT_TRUE(v) << r.body;
  // Refers into v, so it must not be used once v is assigned again below.
  const json::Value& message = *v->find("choices")->arr()[0].find("message");
  EXPECT_EQ(message.find("content")->str(), "Hello from mock");
  const std::string notice = message.find("reasoning_content")->str();
  EXPECT_TRUE(notice.starts_with(
      "[KEVO-proxy: context compressed \u2014 8 older messages summarized, est "))
      << notice;
  EXPECT_TRUE(notice.ends_with("]\n")) << notice;
  // The notice lengthens the body, so a Content-Length taken over from upstream would be too
  // small. A reply without the header passes.
  EXPECT_EQ(r.header("Content-Length").value_or(std::to_string(r.body.size())),
            std::to_string(r.body.size()));

  addTurn(conv, "more");
  r = post(body(conv), false);
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8");
  v = json::parse(r.body);
  // The header still says 8, but a reused summary brings no notice.
  EXPECT_EQ(v->find("choices")->arr()[0].find("message")->find("reasoning_content"), nullptr);
}

TEST_F(Compression, NoticeAsTheFirstEventOfAStream) {
  json::Array conv = conversation("notice-sse", 4);
  Reply r = post(body(conv, true), false);
  ASSERT_EQ(r.status, 200);
  // The inserted event changes the size of the stream, so no length may be announced.
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8");
  ASSERT_TRUE(r.body.starts_with(
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"[KEVO-proxy: context compressed"))
      << r.body;
  // Just past the blank line that closes the first event; searching from here shows that the
  // upstream's own events follow the notice.
  const size_t firstEnd = r.body.find("\n\n") + 2;
  EXPECT_TRUE(r.body.substr(firstEnd).starts_with("data: ")) << r.body;
  EXPECT_NE(r.body.find("\"id\":\"chatcmpl-mock\"", firstEnd), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
}

TEST_F(Compression, NoticeOffLeavesTheReplyAlone) {
  // Only the notice goes away; the conversation is still compressed and the header still says so.
  configure({}, false);
  Reply r = post(body(conversation("notice-off", 4)), false);
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8");
  EXPECT_EQ(r.body.find("reasoning_content"), std::string::npos) << r.body;
}

TEST_F(Compression, FailingSummarizerForwardsUncompressedAndRetriesAfterTheBlock) {
  struct Case {
    const char* model;  // the mock's script for the summarizer
    const char* what;
  };
  const Case cases[] = {
      {"sum-status-503", "error status"},
      {"sum-stall", "no answer within the time limit"},
      {"sum-degenerate", "degenerate summary"},
      {"sum-blank", "blank summary"},
  };
  for (const auto& c : cases) {
    configure(c.model);
    const int64_t start = summaries().count;
    // The model name in the tag gives each case a conversation of its own, so a block or summary
    // from one case cannot affect the next.
    json::Array conv = conversation(std::string("fail-") + c.model, 4);

    Reply r = post(body(conv), true);
    ASSERT_EQ(r.status, 200) << c.what;
    EXPECT_FALSE(r.header("X-KEVO-Compressed")) << c.what;
    EXPECT_EQ(forwarded(r).size(), conv.size()) << c.what;  // uncompressed
    Summaries s = summaries();
    EXPECT_EQ(s.count, start + 1) << c.what;
    EXPECT_EQ(s.last.find("model")->str(), c.model) << c.what;

    // Within the block period: no new attempt.
    skippedSeconds += 299;
    r = post(body(conv), true);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_FALSE(r.header("X-KEVO-Compressed")) << c.what;
    EXPECT_EQ(summaries().count, start + 1) << c.what;

    // After it, with a working summarizer, the same conversation is summarized.
    skippedSeconds += 1;
    // Back to the request's own model, which the mock answers with a usable summary.
    configure();
    r = post(body(conv), true);
    EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8") << c.what;
    EXPECT_EQ(summaries().count, start + 2) << c.what;
    EXPECT_EQ(forwarded(r).size(), 4u) << c.what;
  }
}

TEST_F(Compression, ReasoningOnlySummaryIsUsed) {
  configure("sum-reasoning");
  Reply r = post(body(conversation("reasoning", 4)), true);
  EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8");
  // Index 1 is the summary's place, right after the system message.
  EXPECT_NE(contentOf(forwarded(r)[1]).find("## Task\nMock summary of "), std::string::npos);
}

}  // namespace
}  // namespace kevo::itest
