/*
 * Tests how long chat histories are cut down to a summary, in two layers. The first tests call the
 * rule functions directly: where the span ends, when a summary is due, which summaries are
 * accepted and what the messages look like after the cut. The Driver tests then send whole
 * conversations through maybeCompress with a scripted summarizer and a clock set by hand. The
 * session table and the fake live as long as one test, so the order of its run() calls matters:
 * each request meets what the earlier ones left behind.
 */
#include "kevoproxy/compress/driver.h"

#include <deque>
#include <exception>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/counters.h"

namespace kevo::compress {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Text that does not parse records a test failure and gives an empty array, so the test goes on.
json::Array msgs(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->isArray()) << text;
  return v ? v->arr() : json::Array{};
}

json::Value msg(std::string role, std::string content) {
  return json::Value(json::Object{{"role", json::Value(std::move(role))},
                                  {"content", json::Value(std::move(content))}});
}

// Reduces each message to its role, plus its content when that is a string of 1 to 11 bytes. "now"
// from the user becomes "user:now", while a summary, a long answer, an empty content or an image
// array leaves the bare role. The expected lists below rely on this.
std::vector<std::string> roles(const json::Array& a) {
  std::vector<std::string> out;
  for (const auto& m : a) {
    const json::Value* r = m.find("role");
    const json::Value* c = m.find("content");
    std::string tag = r && r->isString() ? r->str() : "?";
    if (c && c->isString() && !c->str().empty() && c->str().size() < 12) tag += ":" + c->str();
    out.push_back(tag);
  }
  return out;
}

// ---- The rules -------------------------------------------------------------

TEST(SpanEnd, LastUserTurnAndKeepRecentBoundTheSpan) {
  struct Case {
    int lastUser;  // -1: no user message
    int64_t want;
  };
  // With 20 messages and 6 to keep, the span can reach 20 - 6 = 14 at most, and it stops earlier
  // at the last user message. So 18 gives 14, 10 gives 10, 0 gives 0, and no user message gives
  // 14.
  for (const Case c : {Case{18, 14}, Case{10, 10}, Case{-1, 14}, Case{0, 0}}) {
    json::Array a;
    for (int i = 0; i < 20; ++i) a.push_back(msg(i == c.lastUser ? "user" : "assistant", "x"));
    EXPECT_EQ(spanEnd(a, 6), c.want) << c.lastUser;
  }
  // One message is fewer than the 6 to keep, so the end falls below zero, which means there is no
  // span.
  EXPECT_LT(spanEnd(msgs(R"([{"role":"user"}])"), 6), 0);
}

TEST(EffectiveRule, CacheHitDeferral) {
  struct Case {
    const char* what;
    int64_t window, threshold, prompt, cached;
    DueRule want;
  };
  // The deferred figures are four times the plain ones: 50,000 becomes 200,000 and 5 becomes 20. A
  // window caps the threshold at half its size less 2,048: 131,072 gives 63,488. For 32,768 the
  // same sum gives 14,336, which is already the plain threshold, so nothing is deferred and every
  // stays 5.
  const Case cases[] = {
      {"60 % of 3,000 cached", 0, 50000, 3000, 1800, {200000, 20}},
      // Any cached share counts: a cut just made rewrites most of the prompt.
      {"one token of 3,000 cached", 0, 50000, 3000, 1, {200000, 20}},
      {"nothing cached", 0, 50000, 3000, 0, {50000, 5}},
      {"2,048 prompt tokens are too few", 0, 50000, 2048, 2048, {50000, 5}},
      {"the window's share caps the deferred threshold", 32768, 14336, 3000, 3000, {14336, 5}},
      {"a larger window leaves room", 131072, 50000, 3000, 3000, {63488, 20}},
      {"nothing reported", 0, 50000, 0, 0, {50000, 5}},
      {"huge figures do not overflow", 0, 50000, INT64_MAX, INT64_MAX, {200000, 20}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.contextWindow = c.window;
    s.compressThreshold = c.threshold;
    s.compressEvery = 5;
    DueRule r = effectiveRule(s, {c.prompt, c.cached});
    EXPECT_EQ(r.threshold, c.want.threshold) << c.what;
    EXPECT_EQ(r.every, c.want.every) << c.what;
  }
}

TEST(SummaryAccepted, DegenerateSummaryRule) {
  struct Case {
    const char* what;
    size_t len;
    int64_t sumLen;
    size_t prev;
    int64_t span;
    bool ok;
  };
  // The pairs sit on both sides of each limit. A first summary of a 20,000-token span needs 400
  // bytes, one of 9,999 tokens just 4. An extension is measured against the summary it replaces,
  // not the span: 3,000 bytes may shrink to a third, 1,000, but not to 999, while for a short old
  // summary of 999 bytes 4 are enough.
  const Case cases[] = {
      {"first, 20,000 tokens, 400 bytes", 400, 0, 0, 20000, true},
      {"first, 20,000 tokens, 399 bytes", 399, 0, 0, 20000, false},
      {"first, under 10,000 tokens, 4 bytes", 4, 0, 0, 9999, true},
      {"first, 3 bytes", 3, 0, 0, 10, false},
      {"extension of 3,000 bytes to 1,000", 1000, 8, 3000, 50000, true},
      {"extension of 3,000 bytes to 999", 999, 8, 3000, 50000, false},
      {"extension of 999 bytes to 4", 4, 8, 999, 50000, true},
      {"extension to 3 bytes", 3, 8, 10, 50000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summaryAccepted(c.len, c.sumLen, c.prev, c.span), c.ok) << c.what;
}

TEST(SummaryMsg, Text) {
  json::Value m = summaryMsg(12, "## Task\nx");
  EXPECT_EQ(
      json::writeCompact(m),
      R"({"content":"[KEVO-proxy: earlier conversation (12 messages) compressed to summary]\n(File contents in this summary are described, not verbatim )"
      "\u2014"
      R"( re-read a file before writing or editing it.)\n\n## Task\nx","role":"system"})");
}

TEST(SummaryInput, FirstAndIncremental) {
  json::Array a = msgs(
      R"([{"role":"system","content":"s"},{"role":"user","content":"a"},{"role":"assistant","content":"b"},{"role":"user","content":"c"}])");
  // The span [1, 3) takes messages 1 and 2; the system message before it stays out.
  EXPECT_EQ(summaryInput(a, 1, 3, 0, ""), "user:\na\n\nassistant:\nb\n\n");
  // A summary already covers the messages before index 2, so only 2 and 3 are written out in full
  // and message 1 is represented by "OLD" alone.
  EXPECT_EQ(summaryInput(a, 1, 4, 2, "OLD"),
            "Existing summary of earlier messages:\nOLD\n\nMessages since then, to fold into an "
            "updated summary:\nassistant:\nb\n\nuser:\nc\n\n");
}

constexpr const char* kCall =
    R"({"role":"assistant","content":"","tool_calls":[{"id":"r1","function":{"name":"read","arguments":"{}"}}]})";
// One turn with two calls, so a test can check that keeping the write also keeps the result of the
// other call.
constexpr const char* kWrite =
    R"({"role":"assistant","content":"","tool_calls":[{"id":"w1","function":{"name":"write","arguments":"{}"}},{"id":"w2","function":{"name":"bash","arguments":"{}"}}]})";

TEST(ApplySummary, CutKeepersAndRoles) {
  struct Case {
    const char* what;
    std::string messages;
    int64_t sumLen;
    size_t start;
    std::vector<std::string> want;
  };
  const std::string sys = R"({"role":"system","content":"sys"})";
  auto u = [](const char* c) { return std::string(R"({"role":"user","content":")") + c + "\"}"; };
  auto a = [](const char* c) {
    return std::string(R"({"role":"assistant","content":")") + c + "\"}";
  };
  auto t = [](const char* id) {
    return std::string(R"({"role":"tool","tool_call_id":")") + id + R"(","content":"out"})";
  };
  const std::string img =
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]})";
  // In the second case a cut at 3 would fall between two results of r1, so it moves back to the
  // call at 1 and only u1 is summarized. In the third, the result at 2 has no call before it and
  // goes. In the fourth, the cut at 8 covers everything up to a5, but the image at 2, the write
  // turn at 3 and its results at 4 and 5 are kept; "zz" answers neither call and is dropped. In
  // the last, no user message remains after the cut, so the summary takes that role.
  const Case cases[] = {
      {"plain cut",
       "[" + sys + "," + u("u1") + "," + a("a1") + "," + u("u2") + "," + a("a2") + "]",
       3,
       1,
       {"system:sys", "system", "user:u2", "assistant:a2"}},
      {"the cut moves back to the assistant message of its results",
       "[" + u("u1") + "," + kCall + "," + t("r1") + "," + t("r1") + "," + u("u2") + "]",
       3,
       0,
       {"system", "assistant", "tool:out", "tool:out", "user:u2"}},
      {"results after a user message are dropped",
       "[" + u("u1") + "," + u("u2") + "," + t("r1") + "," + a("a3") + "," + u("u4") + "]",
       2,
       0,
       {"system", "assistant:a3", "user:u4"}},
      {"an image and the last write turn follow the summary in order",
       "[" + sys + "," + u("u1") + "," + img + "," + kWrite + "," + t("w1") + "," + t("w2") + "," +
           t("zz") + "," + a("a5") + "," + u("u6") + "]",
       8,
       1,
       {"system:sys", "system", "user", "assistant", "tool:out", "tool:out", "user:u6"}},
      {"no user message left: the summary speaks as the user",
       "[" + sys + "," + a("a1") + "," + a("a2") + "," + a("a3") + "]",
       3,
       1,
       {"system:sys", "user", "assistant:a3"}},
  };
  for (const auto& c : cases) {
    json::Array out = applySummary(msgs(c.messages), c.sumLen, c.start, "SUM");
    EXPECT_EQ(roles(out), c.want) << c.what;
    // The summary stands where the span began, after whatever precedes start.
    const json::Value& s = out[c.start];
    EXPECT_TRUE(s.find("content")->str().ends_with("\n\nSUM")) << c.what;
  }
}

TEST(SpanKeepers, OnlyTheLastWriteTurnAndItsOwnResults) {
  json::Array a =
      msgs(std::string("[") + kWrite + R"(,{"role":"tool","tool_call_id":"w1","content":"1"},)" +
           kWrite + R"(,{"role":"tool","tool_call_id":"w2","content":"2"},)" +
           R"({"role":"tool","tool_call_id":"x","content":"3"},)" +
           R"({"role":"tool","tool_call_id":"w1","content":"4"}])");
  // The later write turn is at 2 and its result at 3. The foreign result at 4 ends the run, so the
  // one at 5 is left out although w1 is also an id of that turn.
  EXPECT_EQ(spanKeepers(a, 0, a.size()), (std::vector<size_t>{2, 3}));
  // Within [0, 2) the first write turn is the last one, so it is kept with its result.
  EXPECT_EQ(spanKeepers(a, 0, 2), (std::vector<size_t>{0, 1}));
  // This span holds a result without its call, and a result is not kept alone.
  EXPECT_TRUE(spanKeepers(a, 1, 2).empty());
}

// ---- The driver ------------------------------------------------------------

// A summarizer that answers from a script and remembers what it was asked.
struct FakeSummarizer {
  std::vector<SummaryCall> calls;
  std::deque<SummaryResult> script;  // empty: a made summary of 600 bytes
  std::chrono::milliseconds wait{0};

  // The call is taken by value, so it lives in the coroutine's frame across the wait. self is only
  // a pointer: the fake must outlive the io_context run.
  static asio::awaitable<SummaryResult> run(FakeSummarizer* self, SummaryCall c) {
    // Recorded before the wait, so a call still under way is already counted.
    self->calls.push_back(c);
    if (self->wait.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, self->wait);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The number is the count of calls so far, so the text tells which call made it: S1, then S2.
    // With its 600 dots it is long enough to pass the length rule for first summaries.
    if (self->script.empty())
      co_return SummaryResult::made("S" + std::to_string(self->calls.size()) +
                                    std::string(600, '.'));
    // Scripted results are used up in order; after the last one the made summaries take over,
    // which lets a retry succeed.
    SummaryResult r = std::move(self->script.front());
    self->script.pop_front();
    co_return r;
  }
};

// Wires maybeCompress to the fake, the table and the clock. Googletest builds a new fixture for
// each test, so nothing carries over between tests, while within one test the settings and the
// request can be changed between runs.
class Driver : public ::testing::Test {
 protected:
  Driver() {
    // Read anew at each call, so a test moves time forward by adding to clock.
    deps.now = [this] { return clock; };
    deps.summarize = [this](SummaryCall c) { return FakeSummarizer::run(&fake, std::move(c)); };
    deps.sessions = &table;
    // Limits low enough for short conversations: a first summary from 100 tokens, an extension
    // after 4 more messages, and the last 2 messages left alone.
    s.compressThreshold = 100;
    s.compressEvery = 4;
    s.keepRecent = 2;
    s.summaryMaxTokens = 1234;
    req.model = "m1";
    req.upstream = &upstream;
    req.upstreamHost = "127.0.0.1:9";
    req.path = "/v1/chat/completions";
    req.authorization = "Bearer k";
  }

  // system, then n user/assistant exchanges of about 50 tokens each, then a user turn.
  static json::Array conversation(int exchanges) {
    // Gives 2n + 2 messages: the system message at 0, question k at 2k + 1, answer k at 2k + 2 and
    // "now" at the end. A longer conversation therefore repeats a shorter one except for its final
    // "now", as a growing history does.
    json::Array a{msg("system", "be brief")};
    for (int i = 0; i < exchanges; ++i) {
      a.push_back(msg("user", "question " + std::to_string(i) + std::string(200, 'q')));
      a.push_back(msg("assistant", "answer " + std::to_string(i) + std::string(200, 'a')));
    }
    a.push_back(msg("user", "now"));
    return a;
  }

  // Sends one request through to its end on an io_context of its own and returns the document as
  // it would be forwarded. Only the table, the fake and the clock link one run to the next.
  transform::ChatDoc run(json::Array messages) {
    transform::ChatDoc doc;
    doc.root = json::Value(json::Object{{"messages", json::Value(std::move(messages))}});
    asio::io_context io;
    asio::co_spawn(io, maybeCompress(doc, req, s, deps), [](std::exception_ptr e) {
      // Rethrown here, an exception from the coroutine leaves io.run() and fails the test instead
      // of being lost.
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return doc;
  }

  SessionTable table;
  FakeSummarizer fake;
  DriverDeps deps;
  TimePoint clock = TimePoint(std::chrono::seconds(1'700'000'000));
  Settings s;
  net::Url upstream = *net::parseUrl("http://127.0.0.1:9/v1");
  CompressRequest req;
};

TEST_F(Driver, BelowTheThresholdNothingHappens) {
  // Two exchanges: about 100 tokens in the span [1, 5).
  json::Array a = conversation(1);
  // conversation(1) has 4 messages, and the last 2 are kept, so question 0 alone is left to
  // summarize, too little for the threshold of 100.
  transform::ChatDoc doc = run(a);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(doc.summarized, 0);
  EXPECT_EQ(doc.messages(), a);
}

TEST_F(Driver, FirstSummaryThenReuseThenIncrementalExtension) {
  // The counter is shared by the whole program, so the test checks its growth and not its value.
  const int64_t before = counters().compressions.load();
  json::Array a = conversation(4);  // 10 messages; the last 2 stay: the span is [1, 8)
  transform::ChatDoc doc = run(a);
  ASSERT_EQ(fake.calls.size(), 1u);
  const SummaryCall& first = fake.calls[0];
  EXPECT_EQ(first.model, "m1");
  EXPECT_EQ(first.url.target, "/v1/chat/completions");
  EXPECT_EQ(first.authorization, "Bearer k");
  EXPECT_EQ(first.maxTokens, 1234);
  EXPECT_EQ(first.timeout, kSummaryTimeout);
  EXPECT_EQ(first.text, renderForSummary(a, 1, 8));
  EXPECT_TRUE(doc.freshSummary);
  EXPECT_EQ(doc.summarized, 8);
  // Messages 1 to 7 have given way to the summary; answer 3, too long for its tag to show the
  // content, and "now" remain.
  EXPECT_EQ(roles(doc.messages()),
            (std::vector<std::string>{"system:be brief", "system", "assistant", "user:now"}));
  EXPECT_EQ(counters().compressions.load(), before + 1);

  // Two more exchanges (4 messages after the summary point would be due; 2 are not).
  json::Array b = a;
  // Message 9 lies after the summarized span, so changing it does not disturb the stored summary.
  b.back() = msg("user", "next");
  b.push_back(msg("assistant", "done"));
  b.push_back(msg("user", "again"));
  doc = run(b);
  // There are 12 messages now, so the span could end at 10, only 2 past the summary and short of
  // the 4 that make an extension due.
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_FALSE(doc.freshSummary);
  EXPECT_EQ(doc.summarized, 8);
  EXPECT_EQ(roles(doc.messages()),
            (std::vector<std::string>{"system:be brief", "system", "assistant", "user:next",
                                      "assistant:done", "user:again"}));

  // With 14 messages the span ends at 12, which is 4 past the old end at 8, so the extension is
  // due.
  b.back() = msg("user", "more");
  b.push_back(msg("assistant", "ok"));
  b.push_back(msg("user", "last"));
  doc = run(b);
  ASSERT_EQ(fake.calls.size(), 2u);
  // The summarizer gets the old summary and the messages from 8, answer 3, to 11, "more". What S1
  // already covers is not sent again.
  EXPECT_TRUE(fake.calls[1].text.starts_with("Existing summary of earlier messages:\nS1...."));
  EXPECT_NE(fake.calls[1].text.find("to fold into an updated summary:\nassistant:\nanswer 3"),
            std::string::npos);
  EXPECT_TRUE(fake.calls[1].text.ends_with("user:\nmore\n\n"));
  EXPECT_TRUE(doc.freshSummary);
  EXPECT_EQ(doc.summarized, 12);
  EXPECT_EQ(roles(doc.messages()),
            (std::vector<std::string>{"system:be brief", "system", "assistant:ok", "user:last"}));
  EXPECT_TRUE(doc.messages()[1].find("content")->str().find("(12 messages)") != std::string::npos);
  EXPECT_TRUE(doc.messages()[1].find("content")->str().ends_with("\n\nS2" + std::string(600, '.')));
}

TEST_F(Driver, FailuresAndRejectionsBlockRetriesForFiveMinutes) {
  struct Case {
    const char* what;
    SummaryResult result;
  };
  const Case cases[] = {
      {"summarizer error", SummaryResult::failed("upstream 503 Service Unavailable: busy")},
      {"degenerate summary", SummaryResult::made("ok")},
  };
  for (const auto& c : cases) {
    // A new table for each case, since the block left by the first case would otherwise stop the
    // second.
    SessionTable fresh;
    deps.sessions = &fresh;
    fake.calls.clear();
    // One scripted result only: the first call fails, and the retry gets a made summary.
    fake.script = {c.result};
    json::Array a = conversation(4);
    transform::ChatDoc doc = run(a);
    EXPECT_EQ(fake.calls.size(), 1u) << c.what;
    EXPECT_EQ(doc.summarized, 0) << c.what;
    EXPECT_FALSE(doc.freshSummary) << c.what;
    EXPECT_EQ(doc.messages(), a) << c.what;  // forwarded uncompressed

    // Blocked one second before the delay is over, allowed again at exactly kRetryDelay.
    clock += kRetryDelay - 1s;
    run(a);
    EXPECT_EQ(fake.calls.size(), 1u) << c.what << ": blocked";
    clock += 1s;
    doc = run(a);
    EXPECT_EQ(fake.calls.size(), 2u) << c.what << ": retried";
    EXPECT_TRUE(doc.freshSummary) << c.what;
  }
}

TEST_F(Driver, AFailedExtensionKeepsTheOldSummary) {
  json::Array a = conversation(4);
  run(a);
  // Four more messages move the end of the span from 8 to 12, which makes an extension due.
  for (int i = 0; i < 2; ++i) {
    a.push_back(msg("assistant", "x"));
    a.push_back(msg("user", "y" + std::to_string(i)));
  }
  fake.script = {SummaryResult::failed("timed out")};
  transform::ChatDoc doc = run(a);
  EXPECT_EQ(fake.calls.size(), 2u);
  EXPECT_FALSE(doc.freshSummary);
  // The old summary still covers messages up to 8 and is still applied, although the attempt to
  // extend it failed.
  EXPECT_EQ(doc.summarized, 8);
}

TEST_F(Driver, AnEditedHistoryResetsTheSummary) {
  json::Array a = conversation(4);
  run(a);
  ASSERT_EQ(fake.calls.size(), 1u);
  a[5] = msg("user", "edited");  // inside the summarized span, after the fingerprint's pair
  transform::ChatDoc doc = run(a);
  ASSERT_EQ(fake.calls.size(), 2u);  // summarized again from scratch
  // A request without the old summary shows that nothing made from the unedited history is carried
  // on.
  EXPECT_EQ(fake.calls[1].text.find("Existing summary"), std::string::npos);
  EXPECT_TRUE(doc.freshSummary);
}

TEST_F(Driver, DeferredWhileTheProviderCacheWorks) {
  s.compressThreshold = 110;
  // 2,000 of 3,000 prompt tokens were cached, so the rule is deferred: 4 * 110 = 440.
  req.promptCache = {3000, 2000};  // threshold 440 tokens: the span of about 420 is under it
  run(conversation(4));
  EXPECT_TRUE(fake.calls.empty());
  // A fifth exchange lengthens the span from 7 messages to 9, which takes it over 440.
  run(conversation(5));
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(Driver, UnderCachingTheSummaryIsMadeAsideAndGoesInWhenTheGovernorAllows) {
  s.compressThreshold = 110;
  req.promptCache = {3000, 2000};  // threshold 440 tokens
  bool allow = false;
  transform::CutEstimate asked;
  // Keeps the estimate for the checks below and answers with allow, which the test switches
  // between runs.
  req.governor = [&](const transform::CutEstimate& e) {
    asked = e;
    return allow;
  };
  // Due: the summary is made, but this request goes on without it.
  transform::ChatDoc first = run(conversation(5));
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(first.summarized, 0);
  EXPECT_FALSE(first.freshSummary);
  EXPECT_EQ(first.messages().size(), conversation(5).size());

  // The governor refuses: still without it, and no second call is made meanwhile.
  transform::ChatDoc second = run(conversation(6));
  // conversation(6) repeats the first 11 messages of conversation(5), so the summary made aside
  // still fits this history and is waiting for permission.
  EXPECT_EQ(second.summarized, 0);
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_GT(asked.removed, 300);
  EXPECT_GT(asked.rewritten, 0);

  allow = true;
  transform::ChatDoc third = run(conversation(6));
  EXPECT_GT(third.summarized, 0);
  EXPECT_TRUE(third.freshSummary);
  // S1 is the text from the first run, so the waiting summary went in and no new one was made for
  // this request.
  EXPECT_TRUE(third.messages()[1].find("content")->str().ends_with("S1" + std::string(600, '.')));
  // From then on the summary stays in.
  transform::ChatDoc fourth = run(conversation(6));
  EXPECT_EQ(fourth.summarized, third.summarized);
  // Fresh marks only the request in which the summary first goes in; this one applies it again.
  EXPECT_FALSE(fourth.freshSummary);
}

TEST_F(Driver, ASummaryMadeAsideIsDroppedWhenItsHistoryChanged) {
  s.compressThreshold = 110;
  req.promptCache = {3000, 2000};
  run(conversation(5));
  ASSERT_EQ(fake.calls.size(), 1u);
  json::Array edited = conversation(6);
  // Message 3 is question 1, inside the span that the waiting summary describes.
  edited[3] = msg("user", "edited");
  transform::ChatDoc doc = run(edited);
  EXPECT_EQ(doc.summarized, 0);
}

TEST_F(Driver, TheSummarizerSettingsChooseTargetModelAndCredentials) {
  req.summarizeModel = "small";
  req.summarizeTarget =
      SummaryTarget{*net::parseUrl("https://sum.example:8443/api"), "sum.example:8443"};
  // The test writes the full path itself, and the check below expects it to reach the summarizer
  // unchanged.
  req.summarizeTarget->url.target = "/api/v1/chat/completions";
  run(conversation(4));
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].model, "small");
  EXPECT_EQ(fake.calls[0].url.host, "sum.example");
  EXPECT_EQ(fake.calls[0].url.target, "/api/v1/chat/completions");
  EXPECT_EQ(fake.calls[0].authorization, "");  // another host: the client's key stays home
}

TEST_F(Driver, ShortOrUnaddressedConversationsAreLeftAlone) {
  json::Array a = conversation(4);
  // Each of the three runs has one reason to stop. The model and the upstream are put back before
  // the next run, so one reason cannot hide another.
  req.model = "";
  run(a);
  req.model = "m1";
  req.upstream = nullptr;
  run(a);
  req.upstream = &upstream;
  // More messages to keep than the 10 in the conversation, so no span is left.
  s.keepRecent = 50;
  run(a);
  EXPECT_TRUE(fake.calls.empty());
  // Such requests do not even leave an entry in the session table.
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(Driver, ASecondRequestDuringTheCallGoesOnWithoutWaiting) {
  // The wait suspends the first request inside its summarizer call, which lets the second one run
  // on the same io_context meanwhile.
  fake.wait = 50ms;
  json::Array a = conversation(4);
  transform::ChatDoc one, two;
  one.root = json::Value(json::Object{{"messages", json::Value(a)}});
  // The same messages in both, so the two requests belong to the same session.
  two.root = one.root;
  asio::io_context io;
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  // Started by hand because run() takes one request to its end before it returns. The first one
  // spawned makes the call; the second finds it under way and goes on unchanged.
  asio::co_spawn(io, maybeCompress(one, req, s, deps), rethrow);
  asio::co_spawn(io, maybeCompress(two, req, s, deps), rethrow);
  io.run();
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_TRUE(one.freshSummary);
  EXPECT_EQ(two.summarized, 0);
  EXPECT_EQ(two.messages(), a);
}

}  // namespace
}  // namespace kevo::compress
