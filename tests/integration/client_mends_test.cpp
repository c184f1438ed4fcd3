// What real clients meet, through the real kevo-proxy program in front of
// tools/mock-upstream: the response cache keeps requests apart that may get
// other answers; the compression notice is never fed back to the model and its
// stream event reads as one of the stream's chunks; the side endpoints (token
// counts, compaction) get the rewrite of their main endpoint; thinking the
// client keeps stays; the framing of replies that carry a notice; refused
// requests and failed summaries say why in the log.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace kevo::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the real proxy between a test client and a mock upstream and checks both directions: the
// body the upstream received and the reply the client got. Bodies come from msg, longConversation
// and chatBody, or from stored sessions. Every test calls start before its first request, because
// SetUp launches nothing and the settings differ from test to test. After that, send gives the
// client's view, forwarded gives the upstream's view through the mock's echo, and logWith gives
// the log text. The fixture, with its mock and program, is built anew for each test.
constexpr std::string_view kNoticeStart = "[KEVO-proxy: context compressed";
// Settings under which longConversation is summarized on its first request.
constexpr std::string_view kSummarizeAtOnce = R"(,"compressThreshold":200,"compressEvery":4)";
// The secret that the bridge sessions' env outputs print.
const std::string kSecretPart = "Q7kua9OqW3U1sak1GeU7";

// Returns the file's text unparsed, so a test can look for kSecretPart in it and compare it with
// what was forwarded.
std::string session(const char* name) {
  return readFile(fs::path(KEVO_TESTDATA) / "bridge" / name);
}

// Covers only messages whose content is a plain string; turns with reasoning, tool calls or a
// tool_call_id are built by hand in the tests.
json::Value msg(std::string role, std::string content) {
  return json::Value(json::Object{{"role", json::Value(std::move(role))},
                                  {"content", json::Value(std::move(content))}});
}

// A conversation long enough to be summarized on its first request (with
// kSummarizeAtOnce); tag keeps conversations apart.
json::Array longConversation(const std::string& tag) {
  // Ten messages in all: the system prompt, four question and answer pairs, and a last user turn.
  // The framing test expects "8" in X-KEVO-Compressed for this conversation under keepRecent 2, so
  // a change to the number of turns here has to be matched there.
  json::Array a{msg("system", "be brief")};
  for (int i = 0; i < 4; ++i) {
    // The padding makes the eight middle messages more than 1600 characters long together. The tag
    // goes into the questions only, which is enough to make two conversations differ.
    a.push_back(msg("user", tag + " question " + std::to_string(i) + std::string(200, 'q')));
    a.push_back(msg("assistant", "answer " + std::to_string(i) + std::string(200, 'a')));
  }
  a.push_back(msg("user", "go on"));
  return a;
}

std::string chatBody(const json::Array& messages, bool stream = false) {
  json::Value v(json::Object{{"model", "mock-model"}, {"messages", json::Value(messages)}});
  // Without streaming the member is left out altogether rather than sent as false.
  if (stream) v.set("stream", true);
  return json::writeCompact(v);
}

Request chatPost(std::string body, Headers headers = {},
                 std::string target = "/v1/chat/completions") {
  // The headers are taken by value, so the caller's list stays as it was and Content-Type follows
  // the caller's own entries.
  headers.emplace_back("Content-Type", "application/json");
  return {.method = "POST",
          .target = std::move(target),
          .headers = std::move(headers),
          .body = std::move(body)};
}

// Counts occurrences, overlapping ones included, since the search resumes one character after each
// match: "aa" is found twice in "aaa". The texts searched for here cannot overlap themselves, so
// for them it is the plain number of appearances.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ClientMends : public ::testing::Test {
 protected:
  // Writing to a connection the other side has closed raises SIGPIPE, whose default action would
  // end the whole test process; ignored, it becomes an ordinary write error.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Starts the program with the fixture's settings and `extra` members of
  // config.json (each after a comma).
  void start(const std::string& extra = {}, const std::vector<std::string>& args = {}) {
    const std::string up = "http://127.0.0.1:" + std::to_string(mock_.port());
    // The caller's extra members go last, just before the closing brace, so they follow the fixed
    // ones. keepRecent is 2 to let the short conversations of these tests have older messages to
    // summarize.
    ASSERT_TRUE(prog_.start(R"({"host":"127.0.0.1","port":)" + std::to_string(prog_.port()) +
                                R"(,"upstreams":{"default":")" + up +
                                R"("},"keepRecent":2,"pruneArchive":false)" + extra + "}",
                            args))
        << prog_.log();
  }
  Reply send(const Request& r) { return call(prog_.port(), r); }
  // The body the upstream received, from the mock's echo.
  std::string forwarded(const std::string& body, const std::string& target) {
    auto [sent, reply] = prog_.echoed(body, target);
    // Not fatal: on another status the test is marked failed but still gets the echoed body, so
    // its later checks run and print their own details.
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return sent;
  }
  // A running total, so tests compare two readings. A reply served from the cache leaves it
  // unchanged, which is how a hit is told from a real upstream call.
  int64_t upstreamChats() { return mock_.stats()["chat_requests"]; }

  // Declared before prog_, so the mock is built first and destroyed last, and the program has its
  // upstream for its whole life.
  Mock mock_;
  Program prog_{"mends"};
};

// Each case sends request A twice and then B, which has the same body but differs in a header or
// the target. The repeat of A must be a hit and B must not be, or one client would receive an
// answer meant for another key, account, deployment or API version.
TEST_F(ClientMends, CacheKeepsApartRequestsThatMayGetAnotherAnswer) {
  start(R"(,"responseCache":true)");
  struct Case {
    const char* what;
    Headers headersA, headersB;
    std::string targetA = "/v1/chat/completions", targetB = "/v1/chat/completions";
    // Only the last case changes this: its B asks the mock for a 400, and a cached 200 in its
    // place would show that the header was left out of the comparison.
    int statusB = 200;
  };
  const Case cases[] = {
      {"Authorization", {{"Authorization", "Bearer a"}}, {{"Authorization", "Bearer b"}}},
      {"X-Api-Key", {{"X-Api-Key", "ka"}}, {{"X-Api-Key", "kb"}}},
      {"api-key (Azure)", {{"api-key", "k1"}}, {{"api-key", "k2"}}},
      {"x-goog-api-key", {{"x-goog-api-key", "g1"}}, {{"x-goog-api-key", "g2"}}},
      {"Cookie", {{"Cookie", "session=1"}}, {{"Cookie", "session=2"}}},
      {"OpenAI-Organization",
       {{"OpenAI-Organization", "org-1"}},
       {{"OpenAI-Organization", "org-2"}}},
      {"query key", {}, {}, "/v1/chat/completions?key=k1", "/v1/chat/completions?key=k2"},
      {"query api-version",
       {},
       {},
       "/v1/chat/completions?api-version=2024-01-01",
       "/v1/chat/completions?api-version=2025-01-01"},
      {"deployment in the path",
       {},
       {},
       "/openai/deployments/d1/chat/completions",
       "/openai/deployments/d2/chat/completions"},
      {"version in the path", {}, {}, "/v1/chat/completions", "/v2/chat/completions"},
      {"a header that selects an error",
       {},
       {{"X-Mock-Status", "400"}},
       "/v1/chat/completions",
       "/v1/chat/completions",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's name in the body keeps the cases apart. "version in the path" and the error case
    // send the same A otherwise, so the second of them would start with a hit left by the first.
    const std::string body = chatBody({msg("user", std::string("cache key: ") + c.what)});
    const int64_t before = upstreamChats();
    Reply a = send(chatPost(body, c.headersA, c.targetA));
    ASSERT_EQ(a.status, 200) << a.body;
    Reply again = send(chatPost(body, c.headersA, c.targetA));
    EXPECT_EQ(again.header("X-KEVO-Cache").value_or(""), "hit");
    Reply b = send(chatPost(body, c.headersB, c.targetB));
    EXPECT_EQ(b.status, c.statusB) << b.body;
    // The reply carries no cache header at all when it did not come from the cache.
    EXPECT_EQ(b.header("X-KEVO-Cache").value_or(""), "");
    // Two upstream calls for three requests: the first A and B, with the repeated A answered from
    // the cache.
    EXPECT_EQ(upstreamChats() - before, 2);
  }

  // Headers that cannot change the answer still share one entry.
  const std::string body = chatBody({msg("user", "cache key: noise")});
  // Fills the entry. The next request changes both headers and adds a traceparent, and must still
  // find it.
  send(chatPost(body, {{"User-Agent", "sdk/1"}, {"X-Stainless-Retry-Count", "0"}}));
  Reply hit = send(chatPost(body, {{"User-Agent", "sdk/2"},
                                   {"X-Stainless-Retry-Count", "1"},
                                   {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-01"}}));
  EXPECT_EQ(hit.header("X-KEVO-Cache").value_or(""), "hit");
}

// Gives the text as a JSON string literal with its quotes and escapes, so that a notice with a
// line break can be spliced into a hand-written body.
std::string quoted(const std::string& text) {
  return json::writeCompact(json::Value(text));
}

TEST_F(ClientMends, StreamedNoticeReadsAsAChunkAndIsNeverFedBack) {
  start(std::string(kSummarizeAtOnce));
  // A streamed reply after a fresh summary: the notice event carries the
  // stream's own id, model and created.
  json::Array conv = longConversation("fed-back");
  Reply streamed = send(chatPost(chatBody(conv, true)));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_TRUE(streamed.body.starts_with("data: ")) << streamed.body;
  // Cuts the JSON out of the first event: 6 is the length of "data: ", and the blank line ends the
  // event. For "data: {}\n\n" the blank line is found at 8, and 8 - 6 = 2 characters leave "{}".
  const std::string firstEvent = streamed.body.substr(6, streamed.body.find("\n\n") - 6);
  auto first = json::parse(firstEvent);
  ASSERT_TRUE(first && first->isObject()) << firstEvent;
  // Refers into the parsed value, so first has to stay alive and unchanged while delta is used.
  const json::Value& delta = *first->find("choices")->arr()[0].find("delta");
  const std::string notice = delta.find("reasoning_content")->str();
  ASSERT_TRUE(notice.starts_with(kNoticeStart)) << notice;
  EXPECT_EQ(first->find("id")->str(), "chatcmpl-mock");
  EXPECT_EQ(first->find("model")->str(), "mock-model");
  EXPECT_EQ(first->find("created")->numberText(), "1700000000");

  // The client keeps it as that turn's reasoning and goes on: the upstream
  // never sees it again, nor does the summarizer.
  for (int turn = 0; turn < 3; ++turn) {
    // conv keeps growing, so the notice is in the history once, then twice, then three times, and
    // the last request shows that every copy is removed and not just the newest.
    conv.push_back(json::Value(json::Object{{"role", "assistant"},
                                            {"content", "Hello from mock"},
                                            {"reasoning_content", json::Value(notice)}}));
    conv.push_back(msg("user", "turn " + std::to_string(turn)));
    const std::string sent = forwarded(chatBody(conv), "/v1/chat/completions");
    EXPECT_EQ(count(sent, kNoticeStart), 0u) << sent;
  }
  // Asked of the mock directly and not through the proxy: it covers the requests made to the
  // summarizer, which the echo of a chat request does not show.
  Reply summaries = call(mock_.port(), {.target = "/_mock/summaries"});
  EXPECT_EQ(count(summaries.body, kNoticeStart), 0u) << summaries.body;
}

TEST_F(ClientMends, NoticesFedBackLeaveValidMessagesInEachFormat) {
  // The proxy's own clearing of stale reasoning stays off: the notice must go
  // even where reasoning is kept.
  start(R"(,"stripReasoning":false)");
  // This notice has a bracketed bar inside its own brackets and more text after them, up to the
  // line break. Removal has to reach that line end: stopping at the first "]" would leave a
  // remainder, and the exact comparisons with "my thought" and "the reply" below would fail.
  const std::string notice =
      "[KEVO-proxy: context compressed \u2014 8 older messages summarized, est 900\u2192300 "
      "tokens [\u2588\u2588\u2588\u2588\u2591\u2591]] + 2 tool outputs zaft-filtered\n";

  // As the turn's reasoning (alone, and before its own), inline in a text, and
  // in a turn that only calls a tool; a user's quote is the user's.
  json::Array conv{msg("user", "hi")};
  // Here the reasoning is nothing but the notice, so the field has to disappear while the turn
  // stays for its content. An empty reasoning_content would fail the check in the loop below.
  conv.push_back(json::Value(json::Object{{"role", "assistant"},
                                          {"content", "Hello from mock"},
                                          {"reasoning_content", json::Value(notice)}}));
  conv.push_back(msg("user", "and then?"));
  // Two notices in a row before the model's own reasoning: both must go and exactly "my thought"
  // must remain.
  conv.push_back(json::Value(json::Object{{"role", "assistant"},
                                          {"content", "the answer"},
                                          {"reasoning_content", notice + notice + "my thought"}}));
  conv.push_back(msg("user", "next"));
  conv.push_back(msg("assistant", notice));  // nothing but the notice
  conv.push_back(msg("user", "go"));
  // Without the notice this turn has no text, but it cannot be dropped like the one before: the
  // tool result that follows refers to call_1. It must stay, with null as its content.
  conv.push_back(json::Value(json::Object{
      {"role", "assistant"},
      {"content", notice},
      {"tool_calls",
       json::Value(json::Array{json::Value(json::Object{
           {"id", "call_1"},
           {"type", "function"},
           {"function", json::Value(json::Object{{"name", "ls"}, {"arguments", "{}"}})}})})}}));
  conv.push_back(json::Value(
      json::Object{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "a.txt"}}));
  conv.push_back(msg("user", "what does " + notice + " mean?"));
  const std::string sent = forwarded(chatBody(conv), "/v1/chat/completions");
  auto got = json::parse(sent);
  ASSERT_TRUE(got && got->isObject()) << sent;
  EXPECT_EQ(count(sent, kNoticeStart), 1u) << sent;  // the user's quote only
  const json::Array& messages = got->find("messages")->arr();
  // Ten messages go in and nine come out, because a turn with neither text nor tool calls left is
  // removed whole.
  EXPECT_EQ(messages.size(), conv.size() - 1) << sent;  // the notice-only turn
  // The checks in the loop apply only to messages that have these fields, so the flags prove that
  // such messages did arrive.
  bool sawThought = false, sawCallOnly = false;
  for (const json::Value& m : messages) {
    const json::Value* content = m.find("content");
    ASSERT_TRUE(content) << json::writeCompact(m);
    if (const json::Value* r = m.find("reasoning_content")) {
      EXPECT_NE(r->str(), "");
      sawThought = sawThought || r->str() == "my thought";
    }
    if (m.find("tool_calls")) {
      EXPECT_TRUE(content->isNull()) << json::writeCompact(m);
      sawCallOnly = true;
    } else {
      EXPECT_TRUE(content->isString() && !content->str().empty()) << json::writeCompact(m);
    }
  }
  EXPECT_TRUE(sawThought) << sent;
  EXPECT_TRUE(sawCallOnly) << sent;

  // The two other formats: Anthropic text blocks and Responses output texts.
  const std::string anthropic = R"({"model":"m","messages":[{"role":"user","content":"hi"},)"
                                R"({"role":"assistant","content":[{"type":"text","text":)" +
                                quoted(notice + "\nthe reply") +
                                R"(}]},{"role":"user","content":"more"},)"
                                R"({"role":"assistant","content":[{"type":"text","text":)" +
                                quoted(notice) + R"(}]},{"role":"user","content":"go"}]})";
  std::string out = forwarded(anthropic, "/v1/messages");
  EXPECT_EQ(count(out, kNoticeStart), 0u) << out;
  auto a = json::parse(out);
  ASSERT_TRUE(a) << out;
  // Five messages went in. The assistant turn holding only the notice is gone, and the user turns
  // on either side of it stay separate, which leaves four.
  EXPECT_EQ(a->find("messages")->arr().size(), 4u) << out;
  // The line break between the notice and the reply has to go too. "text" stands before "type"
  // although the input had them the other way round, so this check depends on the key order in
  // which the proxy writes a rewritten body.
  EXPECT_NE(out.find(R"({"text":"the reply","type":"text"})"), std::string::npos) << out;

  const std::string responses =
      R"({"model":"m","input":[{"role":"user","content":"hi"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
      quoted(notice + "the reply") + R"(}]},{"role":"user","content":"go"}]})";
  out = forwarded(responses, "/v1/responses");
  EXPECT_EQ(count(out, kNoticeStart), 0u) << out;
  // The same key order applies here, and the block keeps its output_text type.
  EXPECT_NE(out.find(R"({"text":"the reply","type":"output_text"})"), std::string::npos) << out;
}

// Sends one session to a side endpoint and to its main endpoint and requires identical bytes.
// Equality alone would also hold if neither were rewritten, so the secret must be gone and the
// body must differ from the input.
TEST_F(ClientMends, SideEndpointsGetTheRewriteOfTheirMainEndpoint) {
  start();
  struct Case {
    const char* side;
    const char* main;
    const char* session;
  };
  const Case cases[] = {
      {"/v1/messages/count_tokens", "/v1/messages", "anthropic_session.json"},
      {"/v1/responses/input_tokens", "/v1/responses", "responses_session.json"},
      {"/v1/responses/compact", "/v1/responses", "responses_session.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    const std::string in = session(c.session);
    // Precondition on the test data: if the session did not print the secret, its absence from the
    // forwarded body would prove nothing.
    ASSERT_NE(in.find(kSecretPart), std::string::npos);
    const std::string side = forwarded(in, c.side);
    const std::string main = forwarded(in, c.main);
    EXPECT_EQ(side.find(kSecretPart), std::string::npos);
    EXPECT_NE(side, in);
    // A count describes exactly the body that will be sent.
    EXPECT_EQ(side, main);
  }
}

TEST_F(ClientMends, ThinkingTheClientKeepsStaysWithItsSignatures) {
  start();
  const std::string in = session("anthropic_session.json");
  // Every thinking block of a body, in order, as compact JSON.
  auto thinking = [](const std::string& body) {
    // A body that does not parse or has no messages yields an empty list, and messages with plain
    // string content are skipped. Blocks are compared as whole JSON, so a changed or missing
    // signature counts as a difference.
    std::vector<std::string> out;
    auto v = json::parse(body);
    if (!v || !v->find("messages")) return out;
    for (const json::Value& m : v->find("messages")->arr())
      if (const json::Value* content = m.find("content"); content && content->isArray())
        for (const json::Value& b : content->arr())
          if (const json::Value* t = b.find("type");
              t && (t->strOr() == "thinking" || t->strOr() == "redacted_thinking"))
            out.push_back(json::writeCompact(b));
    return out;
  };
  // Adds the client's context_management to the stored session; edits is the text of a JSON array.
  // The session is parsed anew on each call, so one case's rule never reaches the next.
  auto withEdits = [&](const char* edits) {
    auto v = json::parse(in);
    v->set("context_management", *json::parse(std::string(R"({"edits":)") + edits + "}"));
    return json::writeCompact(*v);
  };
  const std::vector<std::string> all = thinking(in);
  // The checks that some thinking was cleared compare against this number, so the session must
  // hold several blocks for them to mean anything.
  ASSERT_GE(all.size(), 3u);
  // Without the client's rule the proxy clears stale thinking itself.
  EXPECT_LT(thinking(forwarded(in, "/v1/messages")).size(), all.size());

  // All blocks must pass in each case, even where the client asks to keep two thinking turns: once
  // the request has a thinking rule, the proxy leaves that clearing to the upstream. The third
  // list shows that a tool rule beside it changes nothing.
  const char* keeping[] = {
      R"([{"type":"clear_thinking_20251015","keep":"all"}])",
      R"([{"type":"clear_thinking_20251015","keep":{"type":"thinking_turns","value":2}}])",
      R"([{"type":"clear_thinking_20251015","keep":"all"},{"type":"clear_tool_uses_20250919"}])",
  };
  for (const char* edits : keeping) {
    const std::string sent = forwarded(withEdits(edits), "/v1/messages");
    EXPECT_EQ(thinking(sent), all) << edits;
    EXPECT_EQ(sent.find(kSecretPart), std::string::npos) << edits;  // still masked
  }
  // Clearing only tool uses says nothing about thinking.
  const std::string toolsOnly =
      forwarded(withEdits(R"([{"type":"clear_tool_uses_20250919"}])"), "/v1/messages");
  // So the proxy's own clearing applies, just as it does without any edits.
  EXPECT_LT(thinking(toolsOnly).size(), all.size());
}

// The reply bytes up to the close, split into head and body.
struct RawReply {
  // head keeps the line break of its last header, so a pattern that needs "\r\n" on both sides of
  // a header also matches the last one. For "A: b\r\n\r\nxy" head is "A: b\r\n" and body is "xy".
  std::string head, body;
};
// Reads until the server closes, so the request has to be one after which the connection ends,
// such as those from http10. The bytes are kept as they arrived, so any chunk framing would show
// up in the body.
RawReply readRaw(uint16_t port, const std::string& request) {
  Client c(port);
  c.send(request);
  const std::string all = c.readToClose();
  const size_t end = all.find("\r\n\r\n");
  // No blank line means the head never ended: all the bytes are returned as head, where a failed
  // check will print them.
  if (end == std::string::npos) return {all, {}};
  return {all.substr(0, end + 2), all.substr(end + 4)};
}

// Asks for no keep-alive, so under HTTP/1.0 the connection ends with the reply, which is what
// readRaw waits for.
std::string http10(const std::string& body) {
  return "POST /v1/chat/completions HTTP/1.0\r\nHost: proxy.test\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each request uses a tag of its own, so each conversation is new to the proxy and gets a fresh
// summary, and with it a notice to frame.
TEST_F(ClientMends, RepliesWithANoticeAreFramedForTheirClient) {
  start(std::string(kSummarizeAtOnce));
  const std::regex length(R"(\r\nContent-Length: (\d+)\r\n)", std::regex::icase);
  // Holds positions inside the string last searched, so json10.head must outlive the use of m[1]
  // below.
  std::smatch m;

  // HTTP/1.1, JSON: the edited body with its Content-Length, never chunked.
  Reply r = send(chatPost(chatBody(longConversation("frame-11"))));
  ASSERT_EQ(r.header("X-KEVO-Compressed").value_or(""), "8");
  ASSERT_NE(r.body.find(kNoticeStart), std::string::npos) << r.body;
  // The notice makes the body longer than the upstream's, so passing on the upstream's length
  // would cut the reply short for the client.
  EXPECT_EQ(r.header("Content-Length").value_or("<none>"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.header("Transfer-Encoding"));

  // HTTP/1.0, JSON: the same.
  RawReply json10 = readRaw(prog_.port(), http10(chatBody(longConversation("frame-10"))));
  ASSERT_TRUE(json10.head.starts_with("HTTP/1.0 200")) << json10.head;
  EXPECT_NE(json10.body.find(kNoticeStart), std::string::npos) << json10.body;
  ASSERT_TRUE(std::regex_search(json10.head, m, length)) << json10.head;
  EXPECT_EQ(m[1].str(), std::to_string(json10.body.size()));
  EXPECT_TRUE(json::parse(json10.body)) << json10.body;

  // HTTP/1.0, streamed: no chunk framing, the body ends with the connection.
  RawReply sse10 = readRaw(prog_.port(), http10(chatBody(longConversation("frame-sse"), true)));
  ASSERT_TRUE(sse10.head.starts_with("HTTP/1.0 200")) << sse10.head;
  // HTTP/1.0 has no chunked coding; such a client would take the chunk sizes for part of the body.
  EXPECT_EQ(sse10.head.find("chunked"), std::string::npos) << sse10.head;
  EXPECT_NE(sse10.head.find("Connection: close"), std::string::npos) << sse10.head;
  // With chunk framing the body would begin with a size line, and it would end with the closing
  // chunk instead of the [DONE] event.
  EXPECT_TRUE(sse10.body.starts_with("data: {")) << sse10.body;
  EXPECT_NE(sse10.body.find(kNoticeStart), std::string::npos) << sse10.body;
  EXPECT_TRUE(sse10.body.ends_with("data: [DONE]\n\n")) << sse10.body;

  // A reply with nothing to add keeps the upstream's framing.
  Reply plain = send(chatPost(chatBody({msg("user", "short")}), {{"X-Mock-Chunked", "1"}}));
  // The message is too short to be summarized, so no notice is added, and the chunked framing
  // asked of the mock comes through unchanged.
  EXPECT_EQ(plain.header("Transfer-Encoding").value_or(""), "chunked");
  Reply sized = send(chatPost(chatBody({msg("user", "short")})));
  EXPECT_EQ(sized.header("Content-Length").value_or("<none>"), std::to_string(sized.body.size()));
}

// Makes five refused requests, three to the proxy and two to the panel, all from one address, and
// expects one log line from each of the two. None of the presented tokens may show up in the log,
// nor may the correct one.
TEST_F(ClientMends, RefusedRequestsAreLoggedOncePerClientAMinuteWithoutTheToken) {
  const std::string token = "tok-Secret-4242";
  start(R"(,"authToken":")" + token + "\"", {"--panel-port", "0"});
  // No token, a wrong one in the proxy's own header, and a wrong one as a bearer token. The order
  // matters for the log check below, since only the first refusal is written.
  for (const Headers& h : {Headers{}, Headers{{"X-KEVO-Token", "wrong-Token-777"}},
                           Headers{{"Authorization", "Bearer wrong-Token-777"}}}) {
    Reply r = send(chatPost(chatBody({msg("user", "refused")}), h));
    EXPECT_EQ(r.status, 401);
  }
  Reply ok = send(chatPost(chatBody({msg("user", "let in")}), {{"X-KEVO-Token", token}}));
  EXPECT_EQ(ok.status, 200) << ok.body;

  // The panel's refusals, on its own port.
  std::string log = prog_.logWith("control panel on 127.0.0.1:");
  const size_t at = log.find("control panel on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  const auto panelPort = static_cast<uint16_t>(std::stoi(log.substr(at + 27)));
  const std::string host = "127.0.0.1:" + std::to_string(panelPort);
  for (const char* presented : {"", "wrong-panel-token"}) {
    Reply r = call(panelPort, {.method = "POST",
                               .target = "/api/status",
                               .headers = {{"X-KEVO-Panel-Token", presented}},
                               .body = "{}"});
    EXPECT_EQ(r.status, 403);
  }

  log = prog_.logWith("panel refused a request from 127.0.0.1: ");
  log = prog_.logWith("POST /v1/chat/completions -> ");
  // The one line comes from the first refusal, which carried no token, hence its reason; the two
  // wrong tokens that followed add no line of their own.
  EXPECT_EQ(count(log, "proxy refused a request from 127.0.0.1: 401, no token"), 1u) << log;
  // This text matches the proxy's line and the panel's alike, so 2 means one of each.
  EXPECT_EQ(count(log, "refused a request from"), 2u) << log;
  EXPECT_NE(log.find("panel refused a request from 127.0.0.1: 403, "), std::string::npos) << log;
  for (const char* secret : {"tok-Secret-4242", "wrong-Token-777", "wrong-panel-token"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A failed summary must not fail the client's request: the conversation is forwarded uncompressed,
// the reply is a 200 without X-KEVO-Compressed, and the cause is found in the log alone.
TEST_F(ClientMends, FailedSummaryNamesItsReason) {
  start(std::string(kSummarizeAtOnce) + R"(,"summarizeModel":"sum-notjson")");
  Reply r = send(chatPost(chatBody(longConversation("not-json"))));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("X-KEVO-Compressed"));
  // The expected text covers the delay before the next try, the reason and the start of what the
  // summarizer sent. The final line break makes sure that nothing follows the quoted response on
  // that line.
  const std::string want =
      "FAILED, retry in 5m0s, forwarding this request uncompressed: summarizer reply is not a "
      "JSON object (response: <html> <p>Gateway busy</p> </html>)\n";
  const std::string log = prog_.logWith(want);
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

}  // namespace
}  // namespace kevo::itest
