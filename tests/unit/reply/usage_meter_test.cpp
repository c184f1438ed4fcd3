#include "kevoproxy/reply/usage_meter.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::reply {
namespace {

using namespace std::chrono_literals;

// The counters are process-wide: tests compare before and after.
struct CounterDelta {
  int64_t prompt0 = counters().prompt_tokens.load();
  int64_t cached0 = counters().cached_tokens.load();
  int64_t total0 = counters().total_tokens.load();
  int64_t prompt() const { return counters().prompt_tokens.load() - prompt0; }
  int64_t cached() const { return counters().cached_tokens.load() - cached0; }
  int64_t total() const { return counters().total_tokens.load() - total0; }
};

// A writer on its own tables and a hand-driven clock.
struct MeterFixture : ::testing::Test {
  Meter tables;
  MeterTime now = MeterTime{} + 1000h;
  std::string out;

  usageWriter writer(std::string host) {
    return usageWriter(
        std::move(host), [this] { return now; }, &tables);
  }
};

constexpr std::string_view kSSE =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":"
    "100,\"completion_tokens\":20,\"total_tokens\":120,\"prompt_tokens_details\":{\"cached_"
    "tokens\":80}}}\n\n"
    "data: [DONE]\n\n";

TEST_F(MeterFixture, JsonReplyInOneWriteIsScannedAtFinish) {
  const std::string body =
      R"({"usage": {"prompt_tokens": 100, "completion_tokens": 20, "prompt_tokens_details": {"cached_tokens": 80}}})";
  CounterDelta d;
  auto w = writer("json.example:443");
  w.write(body, out);
  EXPECT_EQ(out, body);
  EXPECT_EQ(d.total(), 0) << "no line feed yet: nothing may be scanned";

  w.finish(out);
  EXPECT_EQ(out, body);
  EXPECT_EQ(d.prompt(), 100);
  EXPECT_EQ(d.cached(), 80);
  EXPECT_EQ(d.total(), 120);
  EXPECT_DOUBLE_EQ(tables.tokenRate(now), 120.0);  // one sample, divisor raised to 1 s
  EXPECT_EQ(tables.getCacheUsage("json.example:443"), std::make_pair(int64_t{100}, int64_t{80}));
  EXPECT_TRUE(tables.decodeRates().empty()) << "a reply in one piece has no decode speed";
}

TEST_F(MeterFixture, UsageIsCountedOnceWhereverTheStreamIsSplit) {
  for (size_t cut = 0; cut <= kSSE.size(); ++cut) {
    SCOPED_TRACE(cut);
    Meter fresh;
    CounterDelta d;
    std::string sent;
    usageWriter w(
        "split:1", [this] { return now; }, &fresh);
    w.write(kSSE.substr(0, cut), sent);
    w.write(kSSE.substr(cut), sent);
    w.finish(sent);
    ASSERT_EQ(sent, kSSE);
    ASSERT_EQ(d.prompt(), 100);
    ASSERT_EQ(d.cached(), 80);
    ASSERT_EQ(d.total(), 120);
    ASSERT_EQ(fresh.getCacheUsage("split:1"), std::make_pair(int64_t{100}, int64_t{80}));
  }
}

TEST_F(MeterFixture, UsageObjectSplitAcrossWritesCountsWithTheLineFeed) {
  CounterDelta d;
  auto w = writer("late:1");
  w.write("data: {\"usage\":{\"prompt_tokens\":7,", out);
  EXPECT_EQ(d.total(), 0);
  w.write("\"completion_tokens\":3}}\n\n", out);
  EXPECT_EQ(d.prompt(), 7);
  EXPECT_EQ(d.total(), 10);
  w.finish(out);
  EXPECT_EQ(d.total(), 10) << "finish must not scan the line again";
}

TEST(RecordUsage, Fields) {
  struct Case {
    const char* name;
    std::string lines;
    int64_t returned, prompt, cached, total;
    std::pair<int64_t, int64_t> pairAfter;  // the host starts at (5, 4)
  };
  const Case cases[] = {
      {"openai cached spelling",
       R"({"prompt_tokens":100,"completion_tokens":20,"cached_tokens":80})",
       20,
       100,
       80,
       120,
       {100, 80}},
      {"anthropic cached spelling",
       R"({"prompt_tokens":10,"cache_read_input_tokens":6})",
       0,
       10,
       6,
       10,
       {10, 6}},
      {"both spellings: counter adds both, pair keeps the larger",
       R"({"cached_tokens":3,"cache_read_input_tokens":9})",
       0,
       0,
       12,
       0,
       {5, 9}},
      {"prompt without cached clears cached", R"({"prompt_tokens":50})", 0, 50, 0, 50, {50, 0}},
      {"neither leaves the pair", R"({"completion_tokens":9})", 9, 0, 0, 9, {5, 4}},
      {"blanks around the colon",
       "\"prompt_tokens\" :\n 4, \"completion_tokens\"\t:\t6",
       6,
       4,
       0,
       10,
       {4, 0}},
      {"every occurrence counts, the last completion is returned",
       "{\"prompt_tokens\":1,\"completion_tokens\":2}\n{\"prompt_tokens\":3,\"completion_tokens\":"
       "4}\n",
       4,
       4,
       0,
       10,
       {3, 0}},
      {"out-of-range number is skipped",
       R"({"prompt_tokens":99999999999999999999,"completion_tokens":5})",
       5,
       0,
       0,
       5,
       {5, 4}},
      {"not usage at all", "total_tokens: 5, prompt_tokens: 6", 0, 0, 0, 0, {5, 4}},
      {"quoted number is not a count", R"({"prompt_tokens":"12"})", 0, 0, 0, 0, {5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m;
    m.recordUsage(R"({"prompt_tokens":5,"cached_tokens":4})", "h", MeterTime{});
    CounterDelta d;
    EXPECT_EQ(m.recordUsage(c.lines, "h", MeterTime{} + 1s), c.returned);
    EXPECT_EQ(d.prompt(), c.prompt);
    EXPECT_EQ(d.cached(), c.cached);
    EXPECT_EQ(d.total(), c.total);
    EXPECT_EQ(m.getCacheUsage("h"), c.pairAfter);
  }
}

TEST(RecordUsage, CacheUsageIsPerHost) {
  Meter m;
  m.recordUsage(R"({"prompt_tokens":100,"cached_tokens":90})", "a:1", MeterTime{});
  m.recordUsage(R"({"prompt_tokens":200})", "b:2", MeterTime{});
  EXPECT_EQ(m.getCacheUsage("a:1"), std::make_pair(int64_t{100}, int64_t{90}));
  EXPECT_EQ(m.getCacheUsage("b:2"), std::make_pair(int64_t{200}, int64_t{0}));
  EXPECT_EQ(m.getCacheUsage("never:3"), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_F(MeterFixture, StreamedReplyFoldsEverySecondAndIsToppedUpAtFinish) {
  // 200 writes 20 ms apart: 199 counted writes over 3.98 s, 50 writes a second.
  auto w = writer("stream:8000");
  const std::string piece = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
  for (int i = 0; i < 100; ++i, now += 20ms) w.write(piece, out);
  // 99 intervals so far: one fold of 50 writes over 1 s happened on the way.
  EXPECT_DOUBLE_EQ(tables.decodeRate("stream:8000"), 50.0);
  for (int i = 100; i < 199; ++i, now += 20ms) w.write(piece, out);
  w.write("data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":400}}\n\n", out);
  w.finish(out);
  // The 201 tokens beyond the 199 writes are credited at the measured 50/s: the
  // speed is unchanged, the reply now weighs 400 tokens over 8 s.
  EXPECT_NEAR(tables.decodeRate("stream:8000"), 50.0, 1e-9);
  EXPECT_NEAR(tables.decodeRate(kAllHosts), 50.0, 1e-9);
  auto rates = tables.decodeRates();
  EXPECT_EQ(rates.size(), 2u);
  // Adding a 1-token, 1-second sample shows the weight: (400 + 1) / (8 + 1).
  tables.recordDecode("stream:8000", 1, 1s, now);
  EXPECT_NEAR(tables.decodeRate("stream:8000"), 401.0 / 9.0, 1e-9);
}

TEST_F(MeterFixture, ShortRepliesGiveNoDecodeSample) {
  {
    auto w = writer("short:1");  // two writes 10 ms apart: below 0.05 s
    w.write("data: a\n\n", out);
    now += 10ms;
    w.write("data: b\n\n", out);
    w.finish(out);
  }
  {
    auto w = writer("single:1");  // one write: no speed to measure
    w.write("data: {\"usage\":{\"completion_tokens\":30}}\n\n", out);
    now += 5s;
    w.finish(out);
  }
  EXPECT_TRUE(tables.decodeRates().empty());
  EXPECT_EQ(tables.decodeRate("short:1"), 0.0);
}

TEST(RateWindows, TokenRate) {
  Meter m;
  const MeterTime t0 = MeterTime{} + 1000h;
  EXPECT_EQ(m.tokenRate(t0), 0.0);
  m.recordUsage(R"("prompt_tokens":300)", "h", t0);
  m.recordUsage(R"("prompt_tokens":200,"completion_tokens":100)", "h", t0 + 10s);
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 30s), 20.0);
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 500ms), 600.0) << "the divisor is at least one second";
  // No sample leaves on reading: the rate decays while idle.
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 600s), 1.0);
  // A new sample pushes out those more than a minute older than it.
  m.recordUsage(R"("prompt_tokens":90)", "h", t0 + 70s);
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 70s), (300.0 + 90.0) / 60.0);
}

TEST(RateWindows, DecodeRate) {
  Meter m;
  const MeterTime t0 = MeterTime{} + 1000h;
  m.recordDecode("a:1", 100, 2s, t0);
  m.recordDecode("b:1", 30, 1s, t0 + 1s);
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 50.0);
  EXPECT_DOUBLE_EQ(m.decodeRate(kAllHosts), 130.0 / 3.0);
  m.recordDecode("a:1", 0, 5s, t0 + 2s);     // no tokens: dropped
  m.recordDecode("a:1", 10, 49ms, t0 + 2s);  // too short: dropped
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 50.0);
  m.recordDecode("a:1", 10, 1s, t0 + 61s);  // the first sample leaves, both lists
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 10.0);
  EXPECT_DOUBLE_EQ(m.decodeRate(kAllHosts), 40.0 / 2.0);
  // An hour later, idle: the last known speeds stay.
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 10.0);
  auto rates = m.decodeRates();
  EXPECT_EQ(rates, (std::map<std::string, double>{{"(all)", 20.0}, {"a:1", 10.0}, {"b:1", 30.0}}));
  EXPECT_EQ(m.decodeRate("unknown"), 0.0);
}

TEST(CheckTrunc, OneLinePerReply) {
  const std::string path = ::testing::TempDir() + "usage_meter_trunc.log";
  std::remove(path.c_str());
  log::init(path, false);
  Meter m;
  const std::string cut = "data: {\"choices\":[{\"finish_reason\" : \"length\"}]}\n\n";
  {
    usageWriter w("cut:1", {}, &m);
    std::string out;
    w.write(cut, out);
    w.write(cut + cut, out);
    w.finish(out);
  }
  {
    usageWriter w("cut:2", {}, &m);
    std::string out;
    w.write("data: {\"finish_reason\":\"stop\"}\n\n", out);
    w.write(cut.substr(0, 20), out);  // completed only by finish
    w.finish(out);
  }
  {
    usageWriter w("ok:3", {}, &m);
    std::string out;
    w.write("data: {\"finish_reason\":\"stop\",\"text\":\"length\"}\n\n", out);
    w.finish(out);
  }
  log::init("", true);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string tail =
      ": response cut at the output-token limit (finish_reason=length); a tool call in it may be "
      "truncated";
  EXPECT_NE(text.find("upstream cut:1" + tail), std::string::npos) << text;
  EXPECT_EQ(text.find("upstream cut:2"), std::string::npos) << "a partial match is not a cut";
  EXPECT_EQ(text.find("upstream ok:3"), std::string::npos);
  size_t lines = 0;
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << text;
}

TEST(ProcessMeter, WriterDefaultsToTheProcessTables) {
  usageWriter w("process:1");
  std::string out;
  w.write("{\"prompt_tokens\":41,\"cached_tokens\":40}\n", out);
  w.finish(out);
  EXPECT_EQ(getCacheUsage("process:1"), std::make_pair(int64_t{41}, int64_t{40}));
  EXPECT_GT(tokenRate(), 0.0);
}

}  // namespace
}  // namespace kevo::reply
