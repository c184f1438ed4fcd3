/*
 * Checks how token usage is read from replies and turned into counters, per-host cache figures and
 * speeds. A usageWriter passes reply bytes on unchanged while scanning them, and at finish records
 * the usage it found, once, in the process-wide counters and in its Meter. The Meter keeps recent
 * samples, from which tokenRate and decodeRate are worked out. The tests use their own Meter and
 * mostly a hand-moved clock, but the counters are shared by the whole process, so those are
 * compared as differences.
 */
#include "kevoproxy/reply/usage_meter.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::reply {
namespace {

using namespace std::chrono_literals;

// One format's token counters at a moment.
struct TokenFigures {
  int64_t input, cached, cacheWrite, output, reasoning;
  // Subtracts field by field, so that a reading taken before a reply can be removed from one taken
  // after it.
  TokenFigures operator-(const TokenFigures& o) const {
    return {input - o.input, cached - o.cached, cacheWrite - o.cacheWrite, output - o.output,
            reasoning - o.reasoning};
  }
  bool operator==(const TokenFigures&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TokenFigures. Without it a failed comparison would print raw bytes.
void PrintTo(const TokenFigures& t, std::ostream* os) {
  *os << "{" << t.input << ", " << t.cached << ", " << t.cacheWrite << ", " << t.output << ", "
      << t.reasoning << "}";
}

std::array<TokenFigures, kTokenFormats> figuresNow() {
  std::array<TokenFigures, kTokenFormats> out;
  for (size_t f = 0; f < kTokenFormats; ++f) {
    const TokenCounters& t = counters().tokens[f];
    // The values follow the declaration order of TokenFigures, since the braces fill it by
    // position. The array index is the numeric value of the UsageFormat.
    out[f] = {t.input.load(), t.cached.load(), t.cache_write.load(), t.output.load(),
              t.reasoning.load()};
  }
  return out;
}

// Records `lines` as one whole chat reply.
void record(Meter& m, std::string_view lines, const std::string& host, MeterTime t) {
  Usage u;
  // Goes around the writer, so the text needs no line feed; a bare fragment such as
  // `"prompt_tokens":300` is enough.
  u.scan(lines, UsageFormat::chat);
  m.recordUsage(u, UsageFormat::chat, host, t);
}

// The counters are process-wide: tests compare before and after.
struct CounterDelta {
  // The starting values are read when the object is built, so it has to be created before the
  // reply it measures.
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

  // The writer keeps `this` for its clock and a pointer to `tables`, so it mustn't outlive the
  // fixture. Moving `now` forward moves time for writers already made.
  usageWriter writer(std::string host, UsageFormat format = UsageFormat::chat) {
    return usageWriter(
        std::move(host), format, [this] { return now; }, &tables);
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
  // The scan works on finished lines, and this body has no line feed, so its usage can only be
  // found by finish.
  EXPECT_EQ(d.total(), 0) << "no line feed yet: nothing may be scanned";

  w.finish(out);
  EXPECT_EQ(out, body);
  EXPECT_EQ(d.prompt(), 100);
  EXPECT_EQ(d.cached(), 80);
  EXPECT_EQ(d.total(), 120);
  // The rate counts prompt and completion tokens together, 100 + 20, here divided by one second.
  EXPECT_DOUBLE_EQ(tables.tokenRate(now), 120.0);  // one sample, divisor raised to 1 s
  EXPECT_EQ(tables.getCacheUsage("json.example:443"), std::make_pair(int64_t{100}, int64_t{80}));
  EXPECT_TRUE(tables.decodeRates().empty()) << "a reply in one piece has no decode speed";
}

TEST_F(MeterFixture, UsageIsCountedOnceWhereverTheStreamIsSplit) {
  // Covers both ends too: at cut 0 the first write is empty, at the full size the second is. In
  // between, the cut falls inside names, numbers and line ends, where a scanner without carry-over
  // would miss the usage or count it twice.
  for (size_t cut = 0; cut <= kSSE.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new Meter for each cut, so that the pair checked below can't be left over from the cut
    // before.
    Meter fresh;
    CounterDelta d;
    std::string sent;
    usageWriter w(
        "split:1", UsageFormat::chat, [this] { return now; }, &fresh);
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

TEST_F(MeterFixture, UsageIsCountedOnceAtFinish) {
  CounterDelta d;
  auto w = writer("late:1");
  w.write("data: {\"usage\":{\"prompt_tokens\":7,", out);
  w.write("\"completion_tokens\":3}}\n\n", out);
  // The usage line is already complete at this point, so the zero shows that recording waits for
  // finish and not just for a line feed.
  EXPECT_EQ(d.total(), 0) << "a reply's usage is counted when it ends";
  w.finish(out);
  EXPECT_EQ(d.prompt(), 7);
  EXPECT_EQ(d.total(), 10);
}

// One reply of each format, streamed or not, split anywhere: the format's counters
// get its usage once, the others nothing, and the host keeps its (prompt, cached).
TEST(UsageFormats, EachFormatsFieldsIntoItsCounters) {
  struct Case {
    const char* name;
    UsageFormat format;
    std::string reply;
    TokenFigures want;                      // input, cached, cache_write, output, reasoning
    std::pair<int64_t, int64_t> pairAfter;  // the host starts at (5, 4)
  };
  // Repeated figures replace earlier ones instead of adding up: a growing 1, 2, 3 counts as 3, and
  // message_delta's 42 takes the place of message_start's 1. Anthropic's input is the sum of its
  // parts, 10 + 200 + 4000 = 4210. The escaped "output_tokens" inside the text delta must not be
  // read as a field, and the 20-digit number is too large for int64_t.
  const Case cases[] = {
      {"chat JSON with cached and reasoning details",
       UsageFormat::chat,
       R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":80},"completion_tokens_details":{"reasoning_tokens":12}}})",
       {100, 80, 0, 20, 12},
       {100, 80}},
      {"chat stream whose every chunk repeats a growing usage",
       UsageFormat::chat,
       "data: {\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":1}}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":2}}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n",
       {50, 0, 0, 3, 0},
       {50, 0}},
      {"chat server with Anthropic's cached spelling",
       UsageFormat::chat,
       R"({"usage":{"prompt_tokens":10,"cache_read_input_tokens":6}})",
       {10, 6, 0, 0, 0},
       {10, 6}},
      {"anthropic JSON: input leaves out the cache",
       UsageFormat::anthropic,
       R"({"usage":{"input_tokens":100,"cache_read_input_tokens":3000,"cache_creation_input_tokens":50,"output_tokens":7}})",
       {3150, 3000, 50, 7, 0},
       {3150, 3000}},
      {"anthropic stream: message_start, then message_delta's final output",
       UsageFormat::anthropic,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
       "{\"input_tokens\":10,\"cache_creation_input_tokens\":200,\"cache_read_input_tokens\":"
       "4000,\"output_tokens\":1}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":"
       "\"\\\"output_tokens\\\": 999\"}}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":"
       "42}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       {4210, 4000, 200, 42, 0},
       {4210, 4000}},
      {"responses JSON: input includes the cached part",
       UsageFormat::responses,
       R"({"usage":{"input_tokens":5000,"input_tokens_details":{"cached_tokens":4500},"output_tokens":70,"output_tokens_details":{"reasoning_tokens":30}}})",
       {5000, 4500, 0, 70, 30},
       {5000, 4500}},
      {"responses stream: usage null until response.completed",
       UsageFormat::responses,
       "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"usage\":"
       "null}}\n\n"
       "event: response.output_text.delta\ndata: {\"delta\":\"hi\"}\n\n"
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
       "{\"input_tokens\":300,\"input_tokens_details\":{\"cached_tokens\":0},\"output_tokens\":9,"
       "\"output_tokens_details\":{\"reasoning_tokens\":4}}}}\n\n",
       {300, 0, 0, 9, 4},
       {300, 0}},
      {"another format's names are not read",
       UsageFormat::responses,
       R"({"usage":{"prompt_tokens":100,"completion_tokens":20}})",
       {0, 0, 0, 0, 0},
       {5, 4}},
      {"output only leaves the host's pair",
       UsageFormat::anthropic,
       "data: {\"usage\":{\"output_tokens\":9}}\n\n",
       {0, 0, 0, 9, 0},
       {5, 4}},
      {"out-of-range and quoted numbers are skipped",
       UsageFormat::chat,
       R"({"prompt_tokens":99999999999999999999,"completion_tokens":"12"})",
       {0, 0, 0, 0, 0},
       {5, 4}},
  };
  for (const auto& c : cases) {
    // Cut 0 sends the reply in one piece after an empty write; the other two break it somewhere in
    // the middle.
    for (size_t cut : {size_t{0}, c.reply.size() / 3, c.reply.size() / 2}) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(cut));
      Meter m;
      // A pair that differs from the replies' figures shows whether the host's entry was replaced
      // or left alone.
      m.setCacheUsage("h:1", 5, 4);
      const std::array<TokenFigures, kTokenFormats> before = figuresNow();
      usageWriter w("h:1", c.format, {}, &m);
      std::string out;
      w.write(std::string_view(c.reply).substr(0, cut), out);
      w.write(std::string_view(c.reply).substr(cut), out);
      w.finish(out);
      EXPECT_EQ(out, c.reply);
      const std::array<TokenFigures, kTokenFormats> after = figuresNow();
      for (size_t f = 0; f < kTokenFormats; ++f) {
        // The format's value is also its index in the counters. The other formats must show no
        // change, which would catch usage booked under the wrong one.
        const TokenFigures want =
            f == static_cast<size_t>(c.format) ? c.want : TokenFigures{0, 0, 0, 0, 0};
        EXPECT_EQ(after[f] - before[f], want) << kTokenFormatNames[f];
      }
      EXPECT_EQ(m.getCacheUsage("h:1"), c.pairAfter);
    }
  }
}

TEST(RecordUsage, CacheUsageIsPerHost) {
  Meter m;
  record(m, R"({"prompt_tokens":100,"cached_tokens":90})", "a:1", MeterTime{});
  record(m, R"({"prompt_tokens":200})", "b:2", MeterTime{});
  EXPECT_EQ(m.getCacheUsage("a:1"), std::make_pair(int64_t{100}, int64_t{90}));
  EXPECT_EQ(m.getCacheUsage("b:2"), std::make_pair(int64_t{200}, int64_t{0}));
  // A host without a record reads as (0, 0), so the caller can't tell it from one whose figures
  // are zero.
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
  // This 200th write comes 3.98 s after the first. Crediting the missing 201 tokens at 50 a second
  // adds 4.02 s, which makes the 8 s used below.
  w.write("data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":400}}\n\n", out);
  w.finish(out);
  // The 201 tokens beyond the 199 writes are credited at the measured 50/s: the
  // speed is unchanged, the reply now weighs 400 tokens over 8 s.
  EXPECT_NEAR(tables.decodeRate("stream:8000"), 50.0, 1e-9);
  EXPECT_NEAR(tables.decodeRate(kAllHosts), 50.0, 1e-9);
  auto rates = tables.decodeRates();
  // The host itself and the entry for all hosts.
  EXPECT_EQ(rates.size(), 2u);
  // Adding a 1-token, 1-second sample shows the weight: (400 + 1) / (8 + 1).
  tables.recordDecode("stream:8000", 1, 1s, now);
  EXPECT_NEAR(tables.decodeRate("stream:8000"), 401.0 / 9.0, 1e-9);
}

TEST_F(MeterFixture, ShortRepliesGiveNoDecodeSample) {
  {
    // The interval is too short to give a meaningful speed, so no sample may be recorded.
    auto w = writer("short:1");  // two writes 10 ms apart: below 0.05 s
    w.write("data: a\n\n", out);
    now += 10ms;
    w.write("data: b\n\n", out);
    w.finish(out);
  }
  {
    auto w = writer("single:1");  // one write: no speed to measure
    w.write("data: {\"usage\":{\"completion_tokens\":30}}\n\n", out);
    // The wait before finish must not be taken for decoding time; 30 tokens over 5 s would give a
    // false speed of 6.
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
  record(m, R"("prompt_tokens":300)", "h", t0);
  record(m, R"("prompt_tokens":200,"completion_tokens":100)", "h", t0 + 10s);
  // The samples weigh 300 and 200 + 100 tokens; 600 over the 30 s since the oldest gives 20.
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 30s), 20.0);
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 500ms), 600.0) << "the divisor is at least one second";
  // No sample leaves on reading: the rate decays while idle.
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 600s), 1.0);
  // A new sample pushes out those more than a minute older than it.
  record(m, R"("prompt_tokens":90)", "h", t0 + 70s);
  // The sample at t0 is 70 s old and leaves. The one at t0 + 10 s is exactly 60 s old and stays,
  // so 300 + 90 tokens are divided by 60 s.
  EXPECT_DOUBLE_EQ(m.tokenRate(t0 + 70s), (300.0 + 90.0) / 60.0);
}

TEST(RateWindows, DecodeRate) {
  Meter m;
  const MeterTime t0 = MeterTime{} + 1000h;
  m.recordDecode("a:1", 100, 2s, t0);
  m.recordDecode("b:1", 30, 1s, t0 + 1s);
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 50.0);
  // Tokens and seconds are summed before dividing, (100 + 30) / (2 + 1), so long replies weigh
  // more than in an average of the two speeds.
  EXPECT_DOUBLE_EQ(m.decodeRate(kAllHosts), 130.0 / 3.0);
  m.recordDecode("a:1", 0, 5s, t0 + 2s);     // no tokens: dropped
  m.recordDecode("a:1", 10, 49ms, t0 + 2s);  // too short: dropped
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 50.0);
  // b:1's sample is exactly 60 s old and stays. That leaves 10 tokens over 1 s for a:1, and 30 +
  // 10 over 1 + 1 s for all hosts.
  m.recordDecode("a:1", 10, 1s, t0 + 61s);  // the first sample leaves, both lists
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 10.0);
  EXPECT_DOUBLE_EQ(m.decodeRate(kAllHosts), 40.0 / 2.0);
  // An hour later, idle: the last known speeds stay.
  EXPECT_DOUBLE_EQ(m.decodeRate("a:1"), 10.0);
  auto rates = m.decodeRates();
  EXPECT_EQ(rates, (std::map<std::string, double>{{"(all)", 20.0}, {"a:1", 10.0}, {"b:1", 30.0}}));
  // An unknown host reads as zero and doesn't have to be registered first.
  EXPECT_EQ(m.decodeRate("unknown"), 0.0);
}

TEST(CheckTrunc, OneLinePerReply) {
  const std::string path = ::testing::TempDir() + "usage_meter_trunc.log";
  // Lines left by an earlier run would upset the count at the end.
  std::remove(path.c_str());
  log::init(path, false);
  Meter m;
  // The space before the colon is deliberate: the match must allow for it.
  const std::string cut = "data: {\"choices\":[{\"finish_reason\" : \"length\"}]}\n\n";
  {
    usageWriter w("cut:1", UsageFormat::chat, {}, &m);
    std::string out;
    w.write(cut, out);
    // With the write before, the reply holds the marker three times, yet only one line may be
    // logged for it.
    w.write(cut + cut, out);
    w.finish(out);
  }
  {
    usageWriter w("cut:2", UsageFormat::chat, {}, &m);
    std::string out;
    w.write("data: {\"finish_reason\":\"stop\"}\n\n", out);
    // The first 20 characters stop at the quote that opens finish_reason, so neither the name nor
    // its value has arrived when the reply ends.
    w.write(cut.substr(0, 20), out);  // completed only by finish
    w.finish(out);
  }
  {
    usageWriter w("ok:3", UsageFormat::chat, {}, &m);
    std::string out;
    // The word "length" appears, but as the value of another field; only finish_reason's own value
    // may count.
    w.write("data: {\"finish_reason\":\"stop\",\"text\":\"length\"}\n\n", out);
    w.finish(out);
  }
  {
    usageWriter w("anthropic:4", UsageFormat::anthropic, {}, &m);
    std::string out;
    w.write("data: {\"delta\":{\"stop_reason\":\"max_tokens\"}}\n\n", out);
    w.finish(out);
  }
  {
    usageWriter w("responses:5", UsageFormat::responses, {}, &m);
    std::string out;
    w.write("data: {\"incomplete_details\":{\"reason\":\"max_output_tokens\"}}\n\n", out);
    w.finish(out);
  }
  // Takes the log off the test's file before it is read back, so later tests don't write there.
  log::init("", true);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string tail =
      ": response cut at the output-token limit (finish_reason=length); a tool call in it may be "
      "truncated";
  EXPECT_NE(text.find("upstream cut:1" + tail), std::string::npos) << text;
  EXPECT_NE(text.find("upstream anthropic:4: response cut at the output-token limit "
                      "(stop_reason=max_tokens)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("upstream responses:5: response cut at the output-token limit "
                      "(reason=max_output_tokens)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("upstream cut:2"), std::string::npos) << "a partial match is not a cut";
  EXPECT_EQ(text.find("upstream ok:3"), std::string::npos);
  size_t lines = 0;
  // The searched text contains "(finish_reason=length)", so lines of the other two formats aren't
  // counted. The single match is the one for cut:1.
  for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << text;
}

TEST(ProcessMeter, WriterDefaultsToTheProcessTables) {
  // With only a host given, the writer reads chat field names and records in the Meter that the
  // free functions getCacheUsage and tokenRate read from.
  usageWriter w("process:1");
  std::string out;
  w.write("{\"prompt_tokens\":41,\"cached_tokens\":40}\n", out);
  w.finish(out);
  EXPECT_EQ(getCacheUsage("process:1"), std::make_pair(int64_t{41}, int64_t{40}));
  // Only the sign is checked: the process tables may hold samples of other tests, and the clock
  // here isn't driven by hand.
  EXPECT_GT(tokenRate(), 0.0);
}

}  // namespace
}  // namespace kevo::reply
