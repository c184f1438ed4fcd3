// Chat requests through the real kevo-proxy program to the mock upstream in echo
// mode: conversations built from captured command outputs arrive pruned,
// digested and masked, with the originals in the archive beside config.json;
// bypassed and untouched requests arrive byte for byte.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "harness.h"
#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/fingerprint.h"
#include "kevoproxy/transform/prune.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace kevo::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fixture(const char* name) {
  return readFile(fs::path(KEVO_TESTDATA) / "digest" / name);
}

// The program in a directory of its own: config.json, the archive and the log
// file beside it belong to this test alone.
class ChatProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string up = "http://127.0.0.1:" + std::to_string(mock_.port());
    ASSERT_TRUE(prog_.start(R"({"host":"127.0.0.1","port":)" + std::to_string(prog_.port()) +
                            R"(,"upstreams":{"default":")" + up + R"(","raw":")" + up +
                            R"("},"bypassedUps":["raw"])" + extraConfig_ + "}"))
        << prog_.log();
  }

  // Sends a chat body and returns what the upstream received, with the reply.
  std::pair<std::string, Reply> send(const std::string& body,
                                     const std::string& target = "/v1/chat/completions") {
    auto sent = prog_.echoed(body, target);
    EXPECT_EQ(sent.second.status, 200) << sent.second.body;
    return sent;
  }

  std::vector<store::ArchiveEntry> archive() {
    return store::listArchiveAt((prog_.dir() / store::kArchiveFileName).string(), 100);
  }
  std::string log() { return prog_.log(); }
  std::string logWith(std::string_view want) { return prog_.logWith(want); }

  std::string extraConfig_;  // more members of config.json, each after a comma
  Mock mock_;
  Program prog_{"chat"};
};

json::Value msg(std::string role, std::string content) {
  return json::Value(json::Object{{"role", json::Value(std::move(role))},
                                  {"content", json::Value(std::move(content))}});
}
json::Value callMsg(const std::string& id, const std::string& name, const std::string& args,
                    const std::string& reasoning = "") {
  json::Object m{
      {"role", json::Value("assistant")},
      {"content", json::Value("")},
      {"tool_calls",
       json::Value(json::Array{json::Value(json::Object{
           {"id", json::Value(id)},
           {"type", json::Value("function")},
           {"function", json::Value(json::Object{{"name", json::Value(name)},
                                                 {"arguments", json::Value(args)}})}})})}};
  if (!reasoning.empty()) m.emplace_back("reasoning_content", json::Value(reasoning));
  return json::Value(std::move(m));
}
json::Value toolMsg(const std::string& id, std::string content) {
  return json::Value(json::Object{{"role", json::Value("tool")},
                                  {"tool_call_id", json::Value(id)},
                                  {"content", json::Value(std::move(content))}});
}

std::string contentAt(const json::Value& body, size_t i) {
  return std::string(body.find("messages")->arr().at(i).find("content")->strOr("<not a text>"));
}

TEST_F(ChatProxy, RealConversationArrivesPrunedDigestedAndMasked) {
  const std::string gitLog = fixture("git_log.txt");
  std::string source;  // an oversized file read
  for (int i = 0; source.size() < 9000; ++i)
    source +=
        "int step" + std::to_string(i) + "(int x) { return x * " + std::to_string(i) + "; }\n";
  const std::string secret = "sk-" + std::string(24, 'Q') + "abcdefghijklmnopqrstuvwx";
  const std::string envOut = "HOME=/home/dev\nOPENAI_API_KEY=" + secret + "\n";
  std::string crash = fixture("pytest_pass.txt");
  crash += "\nTraceback (most recent call last):\n  File \"run.py\", line 3\nRuntimeError: boom\n";
  ASSERT_EQ(digest::filterToolOutput("run_script", "", crash), crash)
      << "the errored output must not have a digest";
  ASSERT_EQ(digest::filterToolOutput("read_file", "", source), source);
  const std::string logDigest = digest::filterToolOutput("bash", "git log -n 30", gitLog);
  ASSERT_NE(logDigest, gitLog);

  json::Array messages = {
      msg("system", "You are a coding agent."),
      msg("user", "Fix the build."),
      callMsg("c1", "bash", R"({"command":"git log -n 30"})", "Look at history first."),
      toolMsg("c1", gitLog),
      callMsg("c2", "read_file", R"({"path":"src/tree.txt"})"),
      toolMsg("c2", source),
      callMsg("c3", "run_script", "{}"),
      toolMsg("c3", crash),
      callMsg("c4", "bash", R"({"command":"env"})"),
      toolMsg("c4", envOut),
      callMsg("c5", "read_file", R"({"path":"src/tree.txt"})"),  // makes c2 a duplicate
      toolMsg("c5", source),
      msg("user", "Continue."),
      msg("assistant", "Working on it."),
      msg("user", "And the tests?"),
      msg("assistant", "Running them."),
      msg("user", "Go."),
      callMsg("c6", "bash", R"({"command":"env | sort"})", "The current run is never pruned."),
      toolMsg("c6", envOut),
  };
  json::Value request(json::Object{{"model", json::Value("qwen")},
                                   {"stream", json::Value(false)},
                                   {"temperature", json::Value::number("0.70")},
                                   {"messages", json::Value(messages)}});
  const auto [forwarded, reply] = send(json::writeCompact(request));
  EXPECT_FALSE(reply.header("X-KEVO-Compressed").has_value());

  const auto got = json::parse(forwarded);
  ASSERT_TRUE(got && got->isObject()) << forwarded.substr(0, 300);
  ASSERT_EQ(got->find("messages")->arr().size(), messages.size());
  EXPECT_NE(forwarded.find(R"("temperature":0.70)"), std::string::npos);
  // The key is the fingerprint of the list as pruning left it (reasoning stripped).
  EXPECT_EQ(got->find("prompt_cache_key")->strOr(),
            transform::fingerprint(got->find("messages")->arr()));

  const std::string sourceId = store::archiveId(source);
  EXPECT_EQ(contentAt(*got, 3), logDigest);                    // digested
  EXPECT_EQ(contentAt(*got, 5), transform::kDuplicateMarker);  // repeated later
  EXPECT_EQ(contentAt(*got, 7), crash.substr(0, 200) + std::string(transform::kErroredMarker));
  EXPECT_EQ(contentAt(*got, 9).find(secret), std::string::npos);  // masked
  EXPECT_NE(contentAt(*got, 9).find("[REDACTED]"), std::string::npos);
  EXPECT_TRUE(contentAt(*got, 11).starts_with("[KEVO: tool output pruned, was " +
                                              std::to_string(source.size()) +
                                              " chars id=" + sourceId + " \u2014"))
      << contentAt(*got, 11).substr(0, 120);
  EXPECT_EQ(contentAt(*got, 18).find(secret), std::string::npos);  // masked even when recent
  const auto& msgs = got->find("messages")->arr();
  EXPECT_EQ(msgs[2].find("reasoning_content"), nullptr);
  ASSERT_NE(msgs[17].find("reasoning_content"), nullptr);  // after the last user turn

  // The originals of the digested, the errored and the cut output are archived, masked.
  const auto entries = archive();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ID, sourceId);
  EXPECT_EQ(entries[0].Text, source);
  EXPECT_EQ(entries[1].Text, crash);
  EXPECT_EQ(entries[2].Text, gitLog);

  const std::string lg = logWith("POST /v1/chat/completions msgs=19 est ");
  EXPECT_NE(lg.find("POST /v1/chat/completions msgs=19 est "), std::string::npos) << lg;
  EXPECT_NE(lg.find(" dedup=1 err=1 prune=1 cot=1 zaft=1 redact=2 sum=0 trim=0"), std::string::npos)
      << lg;
  EXPECT_EQ(lg.find(secret), std::string::npos);
}

TEST_F(ChatProxy, UntouchedAndBypassedRequestsArriveByteForByte) {
  const std::string conversation =
      "{ \"model\": \"m\",\n  \"prompt_cache_key\": \"mine\",\n  \"messages\": [\n"
      "    {\"role\": \"user\", \"content\": \"hi <b>&\"},\n"
      "    {\"role\": \"assistant\", \"content\": \"hello\"} ] }\n";
  const std::string secretTool =
      R"({"messages":[{"role":"user","content":"x"},{"role":"tool","tool_call_id":"a","content":"key sk-)" +
      std::string(30, 'k') + R"("}]})";
  struct Case {
    const char* name;
    std::string target, body;
  };
  const Case cases[] = {
      {"nothing to change", "/v1/chat/completions", conversation},
      {"not JSON", "/v1/chat/completions", "{\"messages\": [oops"},
      {"no messages", "/v1/chat/completions", R"({"model":"m","input":"hi"})"},
      {"bypassed upstream keeps its secrets", "/raw/v1/chat/completions", secretTool},
      {"not a chat path", "/v1/embeddings", secretTool},
  };
  for (const Case& c : cases) {
    const auto [forwarded, reply] = send(c.body, c.target);
    EXPECT_EQ(forwarded, c.body) << c.name;
  }
  // The same secret through the chat path of a live upstream is masked.
  const auto [masked, reply] = send(secretTool);
  EXPECT_EQ(masked.find("sk-kkk"), std::string::npos) << masked;
}

TEST_F(ChatProxy, LargeAndSmallBodiesInTurnOnOneConnectionArriveWhole) {
  // Large bodies are read into buffers kept between requests and rewritten on
  // another thread: bodies of falling sizes on one connection, rewritten and
  // passed through in turn, must each arrive as themselves, nothing of an
  // earlier, longer one left behind.
  struct Case {
    const char* name;
    std::string target;
    size_t size;
    char fill;
    bool rewritten;
  };
  const Case cases[] = {
      {"1.5 MB rewritten", "/v1/chat/completions", 1536 * 1024, 'a', true},
      {"300 KB passed through", "/raw/v1/chat/completions", 300 * 1024, 'b', false},
      {"200 KB rewritten", "/v1/chat/completions", 200 * 1024, 'c', true},
      {"150 KB passed through", "/raw/v1/chat/completions", 150 * 1024, 'd', false},
      {"2 KB rewritten", "/v1/chat/completions", 2 * 1024, 'e', true},
  };
  Client client(prog_.port());
  for (const Case& c : cases) {
    const std::string text(c.size, c.fill);
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + text +
                             R"("},{"role":"assistant","content":"ok"}]})";
    client.send(Request{.method = "POST",
                        .target = c.target,
                        .headers = {{"X-Mock-Echo", "1"}, {"Content-Type", "application/json"}},
                        .body = body}
                    .raw());
    const Reply r = client.read();
    ASSERT_EQ(r.status, 200) << c.name;
    const auto echo = json::parse(r.body);
    ASSERT_TRUE(echo && echo->find("body")) << c.name;
    const std::string forwarded = echo->find("body")->str();
    if (!c.rewritten) {
      EXPECT_EQ(forwarded, body) << c.name;
      continue;
    }
    const auto got = json::parse(forwarded);
    ASSERT_TRUE(got && got->isObject()) << c.name << ": " << forwarded.substr(0, 200);
    const auto& msgs = got->find("messages")->arr();
    ASSERT_EQ(msgs.size(), 2u) << c.name;
    EXPECT_EQ(msgs[0].find("content")->strOr(), text) << c.name;
    EXPECT_EQ(got->find("prompt_cache_key")->strOr(), transform::fingerprint(msgs)) << c.name;
  }
}

// A conversation of `bytes` or a little more in `list` ("messages" or "input"),
// written with blanks so that any rewrite shows.
std::string spacedConversation(std::string_view list, size_t bytes,
                               const std::function<std::string(size_t)>& turn) {
  std::string b = R"({"model": "m", "max_tokens": 64, ")" + std::string(list) + R"(": [)";
  for (size_t i = 0; b.size() < bytes; ++i) {
    if (i > 0) b += ", ";
    b += turn(i);
  }
  return b + "]}";
}

TEST_F(ChatProxy, LargeBodyTooDenseToRewriteArrivesByteForByte) {
  // 12 MB of short turns would hold several times their size as a tree: each path
  // with a rewrite stage forwards them as received and says so in the log.
  constexpr size_t kSize = 12 << 20;
  const auto shortTurn = [](size_t i) {
    return R"({"role": "user", "content": "step )" + std::to_string(i) + R"( done"})";
  };
  struct Case {
    const char* stage;
    std::string target;
    std::string list;
  };
  const Case cases[] = {
      {"chat", "/v1/chat/completions", "messages"},
      {"bridge", "/v1/messages", "messages"},
      {"bridge", "/v1/responses", "input"},
  };
  for (const Case& c : cases) {
    const std::string body = spacedConversation(c.list, kSize, shortTurn);
    const auto [forwarded, reply] = send(body, c.target);
    EXPECT_TRUE(forwarded == body) << c.target << ": " << forwarded.substr(0, 200);
  }
  const std::string line = "chat stage failed, forwarding the request as received: a body of 12 MB";
  EXPECT_NE(logWith(line).find(line), std::string::npos) << log();
  EXPECT_NE(logWith("bridge stage failed").find("too dense to rewrite"), std::string::npos);

  // A conversation of the same size made of large tool outputs is still rewritten.
  std::string output;
  while (output.size() < 50000) output += R"(src/a.c:12: warning: unused \"x\"\n)";
  const std::string text = spacedConversation("messages", kSize, [&](size_t i) {
    const std::string id = "c" + std::to_string(i);
    return R"({"role": "assistant", "content": "", "tool_calls": [{"id": ")" + id +
           R"(", "type": "function", "function": {"name": "bash", "arguments": "{}"}}]}, )" +
           R"({"role": "tool", "tool_call_id": ")" + id + R"(", "content": ")" + output + R"("})";
  });
  const auto [forwarded, reply] = send(text);
  const auto got = json::parse(forwarded);
  ASSERT_TRUE(got && got->isObject()) << forwarded.substr(0, 200);
  EXPECT_LT(forwarded.size(), text.size() / 2);  // older outputs cut
  EXPECT_TRUE(got->find("prompt_cache_key"));
}

int64_t peakRssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A chat body of one huge message that no stage changes (it brings its own
// prompt_cache_key): forwarded from the bytes received, byte for byte, and the
// program's peak stays within the rewrite budget (2.5 times the body and 64 MB),
// so no serialized, scratch or hashing copy of the text sits beside the body and
// its tree.
TEST_F(ChatProxy, OneHugeMessageArrivesByteForByteWithinTheRewriteBudget) {
  constexpr size_t kText = size_t{64} << 20;
  const std::string call =
      R"({"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "type": "function", )"
      R"("function": {"name": "bash", "arguments": "{\"command\":\"cat big.log\"}"}}]})";
  struct Case {
    const char* name;
    std::string before;  // the messages before the huge one, each followed by ", "
    std::string open;    // the huge message up to its text
  };
  const Case cases[] = {
      {"one user message", "", R"({"role": "user", "content": ")"},
      {"one tool output", R"({"role": "user", "content": "read the log"}, )" + call + ", ",
       R"({"role": "tool", "tool_call_id": "c1", "content": ")"},
  };
  const std::string line = R"(src/a/b.c:12: warning: unused \"x\"\tin the loop; é /src\n)";
  for (const Case& c : cases) {
    std::string body;
    body.reserve(kText + 1024);
    body = R"({"model": "m", "prompt_cache_key": "k1", "messages": [)" +
           std::string(R"({"role": "system", "content": "You are a coding agent."}, )") + c.before +
           c.open;
    while (body.size() < kText) body += line;
    body += R"("}]})";

    std::ofstream(fmt::format("/proc/{}/clear_refs", prog_.pid())) << "5";
    Client client(prog_.port(), 60s);
    client.send(
        fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nX-Mock-Echo: digest\r\n"
                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                    body.size()));
    client.send(body);
    const Reply r = client.read();
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const auto echo = json::parse(r.body);
    ASSERT_TRUE(echo && echo->find("body_sha256")) << c.name << ": " << r.body;
    EXPECT_EQ(echo->find("body_len")->numberText(), std::to_string(body.size())) << c.name;
    EXPECT_EQ(echo->find("body_sha256")->strOr(), sha256Hex(body)) << c.name;

    // A sanitizer's shadow memory and quarantine say nothing of the program's own.
    if (kSanitized) continue;
    const int64_t peakKB = peakRssKB(prog_.pid());
    const int64_t budgetKB =
        static_cast<int64_t>(2.5 * static_cast<double>(body.size()) / 1024) + 64 * 1024;
    EXPECT_LE(peakKB, budgetKB) << c.name << ": peak " << peakKB / 1024 << " MB";
  }
}

}  // namespace
}  // namespace kevo::itest

namespace kevo::itest {
namespace {

class ChatProxyWithWindow : public ChatProxy {
 protected:
  // The mock's summarizer fails for this model, so the cap alone has to make room.
  ChatProxyWithWindow() {
    extraConfig_ = R"(,"contextWindow":4000,"summarizeModel":"sum-status-500")";
  }
};

// A conversation too long for a 4000-token window, whose summary failed, reaches the
// upstream cut from its oldest turns, the system prompt and the newest user turn kept, every call
// still followed by its result.
TEST_F(ChatProxyWithWindow, LongConversationIsCappedToTheWindowWithCallsAndResultsPaired) {
  json::Array messages = {msg("system", "You are a coding agent."), msg("user", "Fix the build.")};
  for (int i = 0; i < 20; ++i) {
    const std::string id = "c" + std::to_string(i);
    messages.push_back(
        callMsg(id, "read_file", R"({"path":"src/f)" + std::to_string(i) + R"(.cc"})"));
    std::string out;
    while (out.size() < 800) out += "line " + std::to_string(i) + " of a distinct file view\n";
    messages.push_back(toolMsg(id, out));
  }
  messages.push_back(msg("user", "Now the tests."));
  json::Value request(
      json::Object{{"model", json::Value("m")}, {"messages", json::Value(messages)}});
  const auto [forwarded, reply] = send(json::writeCompact(request));

  const auto got = json::parse(forwarded);
  ASSERT_TRUE(got && got->isObject()) << forwarded.substr(0, 300);
  const json::Array& sent = got->find("messages")->arr();
  ASSERT_LT(sent.size(), messages.size());
  EXPECT_EQ(contentAt(*got, 0), "You are a coding agent.");
  EXPECT_EQ(contentAt(*got, sent.size() - 1), "Now the tests.");
  std::set<std::string> calls, results;
  for (const json::Value& m : sent) {
    if (const json::Value* tc = m.find("tool_calls"))
      for (const json::Value& c : tc->arr()) calls.insert(std::string(c.find("id")->strOr()));
    if (m.find("role")->strOr() == "tool") {
      const std::string id(m.find("tool_call_id")->strOr());
      EXPECT_TRUE(calls.contains(id)) << "result " << id << " lost its call";
      results.insert(id);
    }
  }
  EXPECT_EQ(calls, results) << "a call lost its result";
  const size_t dropped = messages.size() - sent.size();
  const std::string trim = "trim=" + std::to_string(dropped);
  EXPECT_NE(logWith(trim).find(trim), std::string::npos) << log();
}

}  // namespace
}  // namespace kevo::itest
