/*
 * Checks the chat request transform from the outside: JSON bodies go in as strings, and the tests
 * compare the resulting bytes, the returned outcome, the global counters and the log line. Most
 * cases call transformRequest, which edits the body in place; one drives parseChat, fillPromptKey
 * and writeChat by hand and expects the same bytes. The last tests pin the token estimate,
 * progress bar, notice and log text. Counters belong to the whole process, so the tests compare
 * snapshots taken before and after a call, not absolute values.
 */
#include "kevoproxy/transform/chat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/fingerprint.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::transform {
namespace {

namespace fs = std::filesystem;

// Shared by the request tests. Its first two strings reappear at the start of the expected log
// line.
const ChatRequest kReq{"POST", "/v1/chat/completions", "", "default", "http://127.0.0.1:8888"};

// Base settings for the request tests. Turning the archive off does not turn pruning off: the busy
// conversation below still reports prune=1.
Settings noArchive() {
  Settings s;
  s.pruneArchive = false;
  return s;
}

// Values of three process-wide counters at one moment. The loads are separate, so the three
// numbers belong together only while no other thread is transforming requests.
struct CounterSnapshot {
  int64_t saved, filtered, redacted;
  static CounterSnapshot take() {
    return {counters().saved_est_tokens.load(), counters().zaft_filtered.load(),
            counters().redacted.load()};
  }
};

// A conversation of n messages after the opening pair, tool outputs given.
std::string twoMessages(std::string_view extra) {
  // extra is pasted in as raw JSON before "messages", so it must be empty or hold complete members
  // that end in a comma.
  return std::string(R"({"model":"m",)") + std::string(extra) +
         R"("messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}]})";
}

TEST(TransformRequest, ForwardsWhatItCannotReadByteForByte) {
  // Three kinds of input: text that does not parse, JSON that is not an object, and objects
  // without a non-empty "messages" array. The prompt key setting is on here, yet none of them may
  // gain a key.
  const std::string bodies[] = {
      "",
      "not json",
      "{\"messages\": [",
      "[1,2,3]",
      "null",
      "\"text\"",
      "{}",
      R"({"messages":[]})",
      R"({"messages":{}})",
      R"({"messages":"hi"})",
      R"({"messages":null,"model":"m"})",
      R"({"model":"m","input":[{"role":"user","content":"hi"}]})",
  };
  const auto c0 = CounterSnapshot::take();
  for (const std::string& in : bodies) {
    std::string body = in;
    const ChatOutcome out = transformRequest(kReq, body, noArchive());
    EXPECT_EQ(body, in);
    EXPECT_EQ(out.summarized, 0);
    EXPECT_EQ(out.notice, "");
  }
  const auto c1 = CounterSnapshot::take();
  EXPECT_EQ(c1.saved, c0.saved);
}

// The body already has a usable prompt key and nothing to trim, so the client's own bytes must
// come back. Reserializing would show at once, since it sorts members and drops white space.
TEST(TransformRequest, UnchangedRequestKeepsItsBytes) {
  // Member order and white space as the client sent them.
  const std::string in =
      "{ \"prompt_cache_key\" : \"abc\",\n  \"model\": \"m\", \"temperature\": 0.70,\n"
      "  \"messages\": [ {\"role\": \"user\", \"content\": \"<b>&\"},\n"
      "                {\"role\": \"assistant\", \"content\": \"hello\"} ] }  trailing";
  std::string body = in;
  transformRequest(kReq, body, noArchive());
  EXPECT_EQ(body, in);
}

TEST(TransformRequest, FillsThePromptCacheKeyAndReserializes) {
  // These number spellings are chosen because a round trip through a double would alter them: 0.70
  // would lose its zero, 1e3 its exponent form, and the 20-digit seed its last digits.
  std::string body = twoMessages(R"("temperature":0.70,"n":1e3,"seed":12345678901234567890,)");
  const auto parsed = json::parse(body);
  ASSERT_TRUE(parsed);
  const std::string fp = fingerprint(parsed->find("messages")->arr());
  // Twelve lowercase hex digits need no JSON escaping, so fp can be pasted straight into the
  // expected body below.
  ASSERT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{12}")));

  const ChatOutcome out = transformRequest(kReq, body, noArchive());
  EXPECT_EQ(out.summarized, 0);
  EXPECT_EQ(out.notice, "");
  // Members come out sorted by name at each level, which puts the new key between "n" and "seed".
  EXPECT_EQ(
      body,
      R"({"messages":[{"content":"hi","role":"user"},{"content":"hello","role":"assistant"}],)"
      R"("model":"m","n":1e3,"prompt_cache_key":")" +
          fp + R"(","seed":12345678901234567890,"temperature":0.70})");
}

TEST(TransformRequest, PromptCacheKeyReplacedOnlyWhenMissingOrUnusable) {
  struct Case {
    const char* name;
    std::string member;  // the prompt_cache_key member, with its trailing comma
    bool setting;
    bool filled;
  };
  // With the setting on, a key that is missing, not a string or empty is replaced, and a non-empty
  // string is kept. With the setting off, even an empty key stays.
  const Case cases[] = {
      {"absent", "", true, true},
      {"null", R"("prompt_cache_key":null,)", true, true},
      {"empty text", R"("prompt_cache_key":"",)", true, true},
      {"number", R"("prompt_cache_key":5,)", true, true},
      {"object", R"("prompt_cache_key":{},)", true, true},
      {"own key", R"("prompt_cache_key":"mine",)", true, false},
      {"setting off, empty", R"("prompt_cache_key":"",)", false, false},
      {"setting off, absent", "", false, false},
  };
  for (const Case& c : cases) {
    const std::string in = twoMessages(c.member);
    std::string body = in;
    Settings s = noArchive();
    s.promptCacheKey = c.setting;
    transformRequest(kReq, body, s);
    // Filling the key is the only change these two short messages can trigger, so without it the
    // body must match byte for byte.
    if (!c.filled) {
      EXPECT_EQ(body, in) << c.name;
      continue;
    }
    const auto got = json::parse(body);
    ASSERT_TRUE(got) << c.name;
    const json::Value* key = got->find("prompt_cache_key");
    ASSERT_TRUE(key && key->isString()) << c.name;
    // The messages are not altered here, so the fingerprint taken from the output equals the one
    // used as the key.
    EXPECT_EQ(key->str(), fingerprint(got->find("messages")->arr())) << c.name;
  }
}

TEST(WriteChat, WritesIntoTheSpareBufferAndHandsBackTheOldBody) {
  struct Case {
    const char* name;
    std::string body;
    bool rewritten;
  };
  const Case cases[] = {
      {"a missing prompt key is filled: rewritten", twoMessages(""), true},
      {"nothing to change: body and spare left alone", twoMessages(R"("prompt_cache_key":"abc",)"),
       false},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    std::string expected = c.body;
    // The one-call path supplies the expected bytes for the manual steps below.
    transformRequest(kReq, expected, noArchive());

    auto doc = parseChat(body);
    ASSERT_TRUE(doc) << c.name;
    fillPromptKey(*doc, noArchive());
    std::string spare;
    // Reserve before taking the pointer. The output fits well within 64 KiB, so writing it needs
    // no new buffer and the address can be compared afterwards.
    spare.reserve(64 * 1024);
    spare = "stale bytes";
    const char* spareMem = spare.data();
    const char* bodyMem = body.data();
    writeChat(*doc, kReq, body, spare);
    EXPECT_EQ(body, expected) << c.name;
    // A rewrite swaps the two strings: body takes over the spare's memory and spare ends up with
    // the old text. Both texts are too long for the small-string buffer, so a swap moves the heap
    // pointers themselves.
    if (c.rewritten) {
      EXPECT_EQ(body.data(), spareMem) << c.name;  // no new allocation
      EXPECT_EQ(spare.data(), bodyMem) << c.name;
      EXPECT_EQ(spare, c.body) << c.name;
    } else {
      EXPECT_EQ(body.data(), bodyMem) << c.name;
      EXPECT_EQ(spare, "stale bytes") << c.name;
    }
  }
}

TEST(TransformRequest, EscapesMarkupCharactersWhenRewritten) {
  std::string body =
      R"({"messages":[{"role":"user","content":"<b>&\u2028"},{"role":"assistant","content":"x"}]})";
  transformRequest(kReq, body, noArchive());
  // The missing prompt key forces the rewrite. The line separator, given as an escape, must also
  // be written back as an escape and not as raw UTF-8.
  EXPECT_NE(body.find(R"("\u003cb\u003e\u0026\u2028")"), std::string::npos) << body;
}

// A conversation whose stale part holds a masked secret, a duplicate, an oversized
// output and reasoning; the last turns stay as they were.
std::string busyConversation(const std::string& secret) {
  // The secret is inserted unescaped, so it must not contain quotes or backslashes. Calls c1 and
  // c3 share name, arguments and output, which makes them duplicates; c2 carries the 9000
  // characters that get pruned. The later plain turns keep all three tool outputs out of the
  // recent part.
  const std::string big(9000, 'x');
  return R"({"model":"m","prompt_cache_key":"k","messages":[)"
         R"({"role":"user","content":"fix it"},)"
         R"({"role":"assistant","content":"","reasoning_content":"hmm","tool_calls":[)"
         R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":"new a TOKEN=)" +
         secret +
         R"("},)"
         R"({"role":"assistant","content":"","tool_calls":[)"
         R"({"id":"c2","type":"function","function":{"name":"cat","arguments":"{\"path\":\"b\"}"}}]},)"
         R"({"role":"tool","tool_call_id":"c2","content":")" +
         big +
         R"("},)"
         R"({"role":"assistant","content":"","tool_calls":[)"
         R"({"id":"c3","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},)"
         R"({"role":"tool","tool_call_id":"c3","content":"new a TOKEN=)" +
         secret +
         R"("},)"
         R"({"role":"user","content":"go on"},)"
         R"({"role":"assistant","content":"ok"},{"role":"user","content":"more"},)"
         R"({"role":"assistant","content":"sure"},{"role":"user","content":"end"},)"
         R"({"role":"assistant","content":"done"},{"role":"user","content":"bye"}]})";
}

TEST(TransformRequest, CountsLogsAndAddsToTheCounters) {
  const fs::path logFile =
      fs::temp_directory_path() / ("kevo-chat-log-" + std::to_string(::getpid()) + ".log");
  // The process id keeps parallel runs apart; the removal clears a file left by an earlier process
  // with the same id, whose lines could otherwise satisfy the search below.
  fs::remove(logFile);
  log::init(logFile.string(), false);

  const std::string secret = "sk-" + std::string(40, 'Z');
  const std::string in = busyConversation(secret);
  const auto inTree = json::parse(in);
  ASSERT_TRUE(inTree);
  // Estimated from the untouched input, since the call overwrites body.
  const int64_t before = estTokens(*inTree->find("messages"));

  const auto c0 = CounterSnapshot::take();
  std::string body = in;
  const ChatOutcome out = transformRequest(kReq, body, noArchive());
  const auto c1 = CounterSnapshot::take();
  log::init("", true);

  EXPECT_EQ(out.summarized, 0);
  EXPECT_EQ(out.notice, "");
  EXPECT_EQ(body.find(secret), std::string::npos);
  EXPECT_NE(body.find(kDuplicateMarker), std::string::npos);
  EXPECT_NE(body.find("[KEVO: tool output pruned, was 9000 chars \u2014"), std::string::npos);
  EXPECT_EQ(body.find("hmm"), std::string::npos);
  const auto outTree = json::parse(body);
  ASSERT_TRUE(outTree);
  const int64_t after = estTokens(*outTree->find("messages"));
  ASSERT_LT(after, before);

  EXPECT_EQ(c1.saved - c0.saved, before - after);
  // Both copies of the secret count, although one of the two outputs ends up as a duplicate
  // marker.
  EXPECT_EQ(c1.redacted - c0.redacted, 2);
  EXPECT_EQ(c1.filtered - c0.filtered, 0);

  std::ifstream f(logFile);
  std::stringstream ss;
  ss << f.rdbuf();
  fs::remove(logFile);
  const std::string want = fmt::format(
      "POST /v1/chat/completions msgs=14 est {}->{} (-{}) dedup=1 err=0 prune=1 cot=1 zaft=0 "
      "redact=2 sum=0 trim=0",
      before, after, before - after);
  // A substring search, so other text in the log around this line does not matter.
  EXPECT_NE(ss.str().find(want), std::string::npos) << ss.str();
}

TEST(TransformRequest, SavedTokensNeverDecrease) {
  // A duplicate marker longer than the tiny output it replaces: the estimate grows.
  const std::string in =
      R"({"prompt_cache_key":"k","messages":[)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"ls","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":"a"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c2","function":{"name":"ls","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c2","content":"a"},)"
      R"({"role":"user","content":"u"},{"role":"assistant","content":"x"}]})";
  Settings s = noArchive();
  // Keeps only the newest part out of reach, so the duplicate "ls" outputs are old enough to be
  // replaced.
  s.keepRecent = 1;
  const auto c0 = CounterSnapshot::take();
  std::string body = in;
  transformRequest(kReq, body, s);
  // Proves that a replacement took place; without it, the unchanged counter below would show
  // nothing.
  EXPECT_NE(body, in);
  EXPECT_EQ(CounterSnapshot::take().saved, c0.saved);
}

TEST(EstTokens, CompactLengthOverFour) {
  const auto v = json::parse(R"([ {"role" : "user", "content": "hi"}, {"b": [1, 2.50]} ])");
  ASSERT_TRUE(v);
  // [{"content":"hi","role":"user"},{"b":[1,2.50]}] is 47 bytes.
  EXPECT_EQ(json::writeCompact(*v).size(), 47u);
  // 47 / 4 is 11.75, rounded down to 11. The compact form is measured, so white space in the
  // source does not count.
  EXPECT_EQ(estTokens(*v), 11);
  EXPECT_EQ(estTokens(v->arr()), 11);
  // An empty array is written as two bytes, and 2 / 4 rounds down to 0.
  EXPECT_EQ(estTokens(json::Array{}), 0);
}

TEST(Bar, FilledShareIsTheSavedShare) {
  struct Case {
    int64_t before, after;
    std::string want;
  };
  // The bar has 12 cells, filled with saved * 12 / before, rounded down: 1000 to 400 gives 7.2, so
  // 7 cells, and 13 to 12 gives 0.92, so none. Growth and a before of zero or less give an empty
  // bar, and a negative after is capped at 12 cells. INT64_MAX guards against overflow, as
  // multiplying it by 12 does not fit in 64 bits.
  const Case cases[] = {
      {1000, 400, "[███████░░░░░]"},    {1000, 1000, "[░░░░░░░░░░░░]"},
      {1000, 1200, "[░░░░░░░░░░░░]"},   {0, 0, "[░░░░░░░░░░░░]"},
      {-5, 0, "[░░░░░░░░░░░░]"},        {1000, 0, "[████████████]"},
      {1000, -500, "[████████████]"},   {60000, 12000, "[█████████░░░]"},
      {12, 11, "[█░░░░░░░░░░░]"},       {13, 12, "[░░░░░░░░░░░░]"},
      {INT64_MAX, 0, "[████████████]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bar(c.before, c.after), c.want) << c.before << "->" << c.after;
}

TEST(CompressionNotice, Format) {
  // Saving 48000 of 60000 is 9.6 cells, drawn as 9. The tool output suffix follows the closing
  // bracket and is left out when the count is zero, as the second case shows.
  EXPECT_EQ(compressionNotice(40, 60000, 12000, 3),
            "[KEVO-proxy: context compressed — 40 older messages summarized, est 60000→12000 "
            "tokens [█████████░░░]] + 3 tool outputs zaft-filtered");
  EXPECT_EQ(compressionNotice(2, 100, 50, 0),
            "[KEVO-proxy: context compressed — 2 older messages summarized, est 100→50 tokens "
            "[██████░░░░░░]]");
}

TEST(TransformLogLine, Format) {
  tStats t;
  // Each field gets a different value, so two swapped fields would change the line. Purged is
  // printed as err.
  t.Deduped = 1;
  t.Purged = 2;
  t.Pruned = 3;
  t.Reasoning = 4;
  t.Filtered = 5;
  t.Redacted = 6;
  EXPECT_EQ(transformLogLine("POST", "/v1/chat/completions", 12, 900, 300, t, 7, 8),
            "POST /v1/chat/completions msgs=12 est 900->300 (-600) dedup=1 err=2 prune=3 cot=4 "
            "zaft=5 redact=6 sum=7 trim=8");
  // When the estimate grows, the saving is shown as 0 and not as a negative number.
  EXPECT_EQ(transformLogLine("POST", "/x", 1, 10, 20, tStats{}, 0, 0),
            "POST /x msgs=1 est 10->20 (-0) dedup=0 err=0 prune=0 cot=0 zaft=0 redact=0 sum=0 "
            "trim=0");
}

}  // namespace
}  // namespace kevo::transform

namespace kevo::transform {
namespace {

TEST(TransformRequest, CapsTheHistoryAndShapesTheRequest) {
  // Three old user turns of ~1000 tokens each, a tool list with an extra member.
  std::string msgs = R"({"role":"system","content":"sys"})";
  for (int i = 0; i < 3; ++i)
    msgs += R"(,{"role":"user","content":")" + std::string(4000, 'a' + i) +
            R"("},{"role":"assistant","content":"ok"})";
  msgs += R"(,{"role":"user","content":"now"})";
  const std::string in =
      R"({"model":"m","prompt_cache_key":"k","tools":[{"type":"function","function":{"name":"f","x-meta":1}}],"messages":[)" +
      msgs + "]}";
  Settings s = noArchive();
  // The three old turns come to about 3000 tokens, well over this budget, so some history has to
  // go.
  s.contextWindow = 4000;  // budget 1333
  s.keepRecent = 1;
  std::string body = in;
  transformRequest(kReq, body, s);
  const std::optional<json::Value> out = json::parse(body);
  ASSERT_TRUE(out);
  const json::Array& list = out->find("messages")->arr();
  // The system message and the newest user message must survive the cut. The input has eight
  // messages, so fewer than eight proves that something was dropped.
  EXPECT_EQ(list.front().find("content")->str(), "sys");
  EXPECT_EQ(list.back().find("content")->str(), "now");
  EXPECT_LT(list.size(), 8u);
  EXPECT_FALSE(out->find("tools")->arr()[0].find("function")->find("x-meta"));

  // Shaping alone is a change: the body is rewritten.
  const std::string small =
      R"({"prompt_cache_key":"k","tools":[{"type":"function","function":{"name":"f","x-meta":1}}],"messages":[{"role":"user","content":"hi"}]})";
  // The prompt key is already set and the history is tiny, which leaves the extra "x-meta" member
  // as the only reason to rewrite.
  body = small;
  transformRequest(kReq, body, noArchive());
  EXPECT_EQ(
      body,
      R"({"messages":[{"content":"hi","role":"user"}],"prompt_cache_key":"k","tools":[{"function":{"name":"f"},"type":"function"}]})");
}

}  // namespace
}  // namespace kevo::transform
