// Anthropic and Responses requests through the real kevo-proxy program to the mock
// upstream: sessions shaped like captured agent traffic arrive pruned and masked,
// with their calls and results still paired; streamed replies pass through as the
// upstream sent them; bypassed upstreams and bodies of another shape arrive byte
// for byte.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace kevo::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hands back the file's text unparsed, because the tests compare sizes and bytes with what was
// sent.
std::string session(const char* name) {
  return readFile(fs::path(KEVO_TESTDATA) / "bridge" / name);
}

// The secret that the sessions' env outputs print.
const std::string kSecretPart = "Q7kua9OqW3U1sak1GeU7";

// Each test gets its own fixture object, and with it a fresh mock upstream and a fresh proxy
// program, so logs and state do not carry over from one test to the next.
class BridgeProxy : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a connection the peer has closed returns an error
  // instead of ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // Both upstream names lead to the same mock; only the bypassedUps entry sets "raw" apart, so a
    // difference in what arrives comes from the proxy and not from the upstream.
    const std::string up = "http://127.0.0.1:" + std::to_string(mock_.port());
    ASSERT_TRUE(prog_.start(
        R"({"host":"127.0.0.1","port":)" + std::to_string(prog_.port()) +
        R"(,"upstreams":{"default":")" + up + R"(","raw":")" + up +
        R"("},"bypassedUps":["raw"],"keepRecent":2,"maxToolChars":1000,"headTail":200})"))
        << prog_.log();
  }

  // Sends a body and returns what the upstream received, with the reply.
  std::pair<std::string, Reply> send(const std::string& body, const std::string& target) {
    // The status check is an EXPECT because gtest's ASSERT macros need a function that returns
    // void. After a failure the caller still gets the pair and runs on.
    auto sent = prog_.echoed(body, target);
    EXPECT_EQ(sent.second.status, 200) << sent.second.body;
    return sent;
  }

  std::string log() { return prog_.log(); }
  std::string logWith(std::string_view want) { return prog_.logWith(want); }

  // Declared before prog_, so the mock is listening on its port before the proxy is configured
  // with it, and is destroyed only after the proxy.
  Mock mock_;
  Program prog_{"bridge"};
};

// Gives an empty string for a value that is not an object or has no type, so callers can compare
// the result without checking first.
std::string typeOf(const json::Value& v) {
  const json::Value* t = v.isObject() ? v.find("type") : nullptr;
  return std::string(t ? t->strOr() : "");
}

TEST_F(BridgeProxy, AnthropicSessionArrivesPrunedMaskedAndPaired) {
  const std::string in = session("anthropic_session.json");
  const auto [forwarded, reply] = send(in, "/v1/messages?beta=true");
  const auto got = json::parse(forwarded);
  ASSERT_TRUE(got && got->isObject()) << forwarded.substr(0, 200);
  ASSERT_TRUE(reply.header("X-KEVO-Pruned").has_value());
  EXPECT_GT(std::stoll(*reply.header("X-KEVO-Pruned")), 0);
  // At least a quarter must be gone: a 1000-byte session has to arrive in fewer than 750 bytes.
  EXPECT_LT(forwarded.size(), in.size() * 3 / 4);
  EXPECT_EQ(forwarded.find(kSecretPart), std::string::npos);

  // Multisets keep repeated ids, so a call that arrives twice with a single result makes the
  // comparison fail.
  std::multiset<std::string> uses, results;
  for (const json::Value& m : got->find("messages")->arr())
    for (const json::Value& b : m.find("content")->arr()) {
      if (typeOf(b) == "tool_use") uses.insert(b.find("id")->str());
      if (typeOf(b) == "tool_result") results.insert(b.find("tool_use_id")->str());
    }
  EXPECT_EQ(uses, results);
  // Equality alone would also hold if whole call and result pairs had been dropped; the count
  // shows that all six are still there.
  EXPECT_EQ(uses.size(), 6u);
  // The rest of the body is as sent.
  EXPECT_EQ(json::writeCompact(*got->find("thinking")),
            json::writeCompact(*json::parse(in)->find("thinking")));

  // The request was sent with a query, yet the expected text goes straight from the path to the
  // format name. The same log text is then searched for the secret, since masking the body alone
  // would not keep it out of the log.
  const std::string lg = logWith("POST /v1/messages (anthropic) est ");
  EXPECT_NE(lg.find("POST /v1/messages (anthropic) est "), std::string::npos) << lg;
  EXPECT_EQ(lg.find(kSecretPart), std::string::npos);
}

TEST_F(BridgeProxy, ResponsesSessionArrivesPrunedMaskedAndPaired) {
  const std::string in = session("responses_session.json");
  const auto [forwarded, reply] = send(in, "/v1/responses");
  const auto got = json::parse(forwarded);
  ASSERT_TRUE(got && got->isObject()) << forwarded.substr(0, 200);
  ASSERT_TRUE(reply.header("X-KEVO-Pruned").has_value());
  EXPECT_LT(forwarded.size(), in.size() * 3 / 4);
  EXPECT_EQ(forwarded.find(kSecretPart), std::string::npos);
  EXPECT_EQ(got->find("store")->asBool(), false);

  std::multiset<std::string> calls, outputs;
  // Both kinds of call go into one set and both kinds of output into the other, as call_id alone
  // ties them together.
  for (const json::Value& it : got->find("input")->arr()) {
    const std::string type = typeOf(it);
    if (type == "function_call" || type == "custom_tool_call")
      calls.insert(it.find("call_id")->str());
    if (type == "function_call_output" || type == "custom_tool_call_output")
      outputs.insert(it.find("call_id")->str());
    // Reasoning items must keep their summary array and encrypted content through the pruning.
    if (type == "reasoning") {
      EXPECT_TRUE(it.find("summary") && it.find("summary")->isArray());
      EXPECT_TRUE(it.find("encrypted_content"));
    }
  }
  EXPECT_EQ(calls, outputs);
  EXPECT_NE(
      logWith("POST /v1/responses (responses) est ").find("POST /v1/responses (responses) est "),
      std::string::npos);
}

TEST_F(BridgeProxy, StreamedRepliesPassThroughUntouched) {
  for (const auto& [target, name] : {std::pair{"/v1/messages", "anthropic_session.json"},
                                     std::pair{"/v1/responses", "responses_session.json"}}) {
    const std::string in = session(name);
    // The sessions ask for a streamed reply.
    ASSERT_NE(in.find("\"stream\": true"), std::string::npos);
    // Uses call rather than send, because this test needs the mock's own event stream and not an
    // echo of the request.
    Reply r = call(prog_.port(), {.method = "POST",
                                  .target = target,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = in});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    ASSERT_TRUE(r.header("X-KEVO-Pruned").has_value()) << target;
    // The first event names the body size the upstream received: the pruned one.
    const size_t at = r.body.find("\"input_tokens\":") + 15;
    // The offset 15 is the length of the quoted key with its colon. stoul stops at the first
    // character that is not a digit, so "input_tokens":512, reads as 512.
    const size_t received = std::stoul(r.body.substr(at));
    EXPECT_LT(received, in.size()) << target;
    // target is a plain char pointer; the string_view makes this a comparison of text and not of
    // addresses.
    const bool anthropic = std::string_view(target) == "/v1/messages";
    EXPECT_TRUE(r.body.starts_with(anthropic ? "event: message_start\ndata: "
                                             : "event: response.created\ndata: "))
        << r.body;
    // Matching the very end of the body also shows that nothing was added after the last event.
    EXPECT_TRUE(r.body.ends_with(anthropic
                                     ? "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"
                                     : "event: response.completed\ndata: "
                                       "{\"type\":\"response.completed\"}\n\n"))
        << r.body;
  }
}

TEST_F(BridgeProxy, BypassedAndOtherShapesArriveByteForByte) {
  const std::string anthropic = session("anthropic_session.json");
  const std::string responses = session("responses_session.json");
  std::string chat =
      R"({"messages":[{"role":"user","content":"x"},{"role":"tool","tool_call_id":"a","content":"key sk-)";
  // The tool result holds text shaped like a key, so masking it would show up as changed bytes.
  chat.append(40, 'k').append(R"("}]})");
  struct Case {
    const char* name;
    std::string target, body;
  };
  // Each case gives a different reason to leave the body alone: the upstream, a shape that does
  // not fit the path, text that does not parse, or a longer path that merely begins like a handled
  // one. The uneven spaces in the text input case would reveal a body that was parsed and written
  // again.
  const Case cases[] = {
      {"bypassed Anthropic upstream", "/raw/v1/messages", anthropic},
      {"bypassed Responses upstream", "/raw/v1/responses", responses},
      {"chat body sent to /messages", "/v1/messages", chat},
      {"Anthropic body sent to /responses", "/v1/responses", anthropic},
      {"Responses input as a text", "/v1/responses", R"({"model":"m", "input": "hello"})"},
      {"not JSON", "/v1/messages", "{\"messages\": [oops"},
      {"another Anthropic path", "/v1/messages/batches", anthropic},
  };
  for (const Case& c : cases) {
    const auto [forwarded, reply] = send(c.body, c.target);
    EXPECT_EQ(forwarded, c.body) << c.name;
    EXPECT_FALSE(reply.header("X-KEVO-Pruned").has_value()) << c.name;
  }
}

}  // namespace
}  // namespace kevo::itest
