// /metrics of the kevo-proxy program under traffic of the three formats (and an
// unreachable and a bypassed upstream): the scrape passes Prometheus' own checker
// (promtool), answers only with the access token, and a real Prometheus server
// on loopback scrapes it and answers queries with the counts the traffic made.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/json/parse.h"

namespace kevo::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "metrics-test-token";

// The program's path on PATH; empty when it is not installed.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // Without a further colon, substr takes the whole rest. An empty entry, as in /a::/b, leaves
    // the bare name, which is looked up in the working directory.
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

// The prompt and completion tokens a non-streamed reply reports, as the meter
// counts them (Anthropic's input leaves out the cache's share).
struct ReplyTokens {
  int64_t input = 0;
  int64_t output = 0;
};

// A body without usage, or a count that is absent or not an integer, gives 0 instead of failing
// here; sendTraffic checks that the counts the tests rely on are above 0.
ReplyTokens tokensOf(const std::string& body, bool anthropic) {
  ReplyTokens t;
  auto v = json::parse(body);
  const json::Value* usage = v ? v->find("usage") : nullptr;
  if (!usage) return t;
  auto num = [&](const char* key) {
    const json::Value* f = usage->find(key);
    return f ? f->asInt().value_or(0) : 0;
  };
  // Anthropic reports cached prompt tokens apart from input_tokens, so the three are added: 10
  // plain, 5 read and 3 written make 18. Its replies share the input_tokens key with the responses
  // format, so the caller has to say which it is; chat is told apart by prompt_tokens.
  if (anthropic) {
    t.input =
        num("input_tokens") + num("cache_read_input_tokens") + num("cache_creation_input_tokens");
    t.output = num("output_tokens");
  } else if (usage->find("prompt_tokens")) {
    t.input = num("prompt_tokens");
    t.output = num("completion_tokens");
  } else {
    t.input = num("input_tokens");
    t.output = num("output_tokens");
  }
  return t;
}

// The same from a streamed chat reply: its one event that carries usage.
ReplyTokens streamTokensOf(const std::string& body) {
  ReplyTokens t;
  size_t at = 0;
  while ((at = body.find("data: {", at)) != std::string::npos) {
    const size_t end = body.find('\n', at);
    // Skips the 6 characters of the data prefix but keeps the brace: for a line starting at 0 with
    // its newline at 20, that is 14 characters from 6 on. With no newline, npos as the length
    // takes the rest.
    const std::string event = body.substr(at + 6, end == std::string::npos ? end : end - at - 6);
    // A later event with usage replaces an earlier one rather than adding to it.
    if (event.find("\"usage\"") != std::string::npos) t = tokensOf(event, false);
    at += 6;
  }
  return t;
}

// The program against the mock, with an access token, after one non-streamed
// request of each format and one streamed chat request.
struct MetricsFixture : ::testing::Test {
  // Declared before program, so it is destroyed after it: the upstream outlives the process that
  // talks to it.
  Mock mock;
  Program program{"metrics"};
  // Filled by sendTraffic and zero before it; chat holds the sum of the plain and the streamed
  // request, as both fall under the same format label.
  ReplyTokens chat, anthropic, responses;

  // "dead" refuses connections; "raw" is bypassed.
  void SetUp() override {
    // The port for dead comes from freePort with nothing started on it. raw points at the same
    // mock as default, so their counters are told apart by upstream name, not by address.
    ASSERT_TRUE(program.start(
        R"({"host":"127.0.0.1","port":)" + std::to_string(program.port()) +
        R"(,"upstreams":{"default":")" + mock.url() + R"(","dead":"http://127.0.0.1:)" +
        std::to_string(freePort()) + R"(","raw":")" + mock.url() +
        R"("},"bypassedUps":["raw"],"authToken":")" + std::string(kToken) + R"("})"));
  }

  Reply post(const std::string& target, const std::string& body) {
    return call(program.port(), {.method = "POST",
                                 .target = target,
                                 .headers = {{"X-KEVO-Token", std::string(kToken)},
                                             {"Content-Type", "application/json"}},
                                 .body = body});
  }

  // All four requests go to the default upstream: two chat, one anthropic, one responses. Both
  // tests expect exactly these counts, so a request added here changes their numbers. The asserts
  // return from this function only, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void sendTraffic() {
    const Reply c = post("/v1/chat/completions",
                         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    const Reply a =
        post("/v1/messages",
             R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})");
    const Reply r = post("/v1/responses", R"({"model":"m","input":"hi"})");
    const Reply s =
        post("/v1/chat/completions",
             R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    for (const Reply* each : {&c, &a, &r, &s}) ASSERT_EQ(each->status, 200) << each->body;
    chat = tokensOf(c.body, false);
    const ReplyTokens streamed = streamTokensOf(s.body);
    // Checked before the sums are joined, since the plain reply's tokens would hide a stream that
    // reported none.
    ASSERT_GT(streamed.input, 0) << s.body;
    chat.input += streamed.input;
    chat.output += streamed.output;
    anthropic = tokensOf(a.body, true);
    responses = tokensOf(r.body, false);
    ASSERT_GT(chat.input, 0) << c.body;
    ASSERT_GT(anthropic.input, 0) << a.body;
    ASSERT_GT(responses.output, 0) << r.body;
  }

  Reply scrape(bool withToken = true) {
    Request req{.target = "/metrics"};
    // The token goes as a bearer credential, as Prometheus sends it in the other test, while post
    // uses X-KEVO-Token, so both ways in are exercised.
    if (withToken) req.headers.push_back({"Authorization", "Bearer " + std::string(kToken)});
    return call(program.port(), req);
  }
};

TEST_F(MetricsFixture, ScrapePassesPromtoolAndNeedsTheToken) {
  const std::string promtool = onPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  ASSERT_NO_FATAL_FAILURE(sendTraffic());

  // An upstream that cannot be reached, and a bypassed one.
  EXPECT_EQ(post("/dead/v1/chat/completions", R"({"model":"m","messages":[]})").status, 502);
  EXPECT_EQ(call(program.port(),
                 {.target = "/raw/v1/models", .headers = {{"X-KEVO-Token", std::string(kToken)}}})
                .status,
            200);

  const Reply refused = scrape(false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.find("kevo_"), std::string::npos);

  const Reply r = scrape();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  const fs::path file = program.dir() / "scrape.txt";
  std::ofstream(file) << r.body;
  // Standard error is joined to the pipe so that promtool's findings are captured whichever stream
  // they use; said must end up empty as well as the exit status being 0.
  const std::string command = promtool + " check metrics < " + file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) said.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << said;
  EXPECT_EQ(said, "") << "promtool found problems (lint included)";

  // What the traffic made, read back from the text.
  for (const std::string line : {
           R"(kevo_requests_total{upstream="default",format="chat"} 2)",
           R"(kevo_requests_total{upstream="default",format="anthropic"} 1)",
           R"(kevo_requests_total{upstream="default",format="responses"} 1)",
           R"(kevo_replies_total{upstream="default",status_class="2xx"} 4)",
           R"(kevo_upstream_first_byte_seconds_count{upstream="default"} 4)",
           R"(kevo_live_streams 0)",
           R"(kevo_upstream_errors_total{upstream="dead"} 1)",
           R"(kevo_upstream_errors_total{upstream="default"} 0)",
           R"(kevo_replies_total{upstream="dead",status_class="5xx"} 1)",
           R"(kevo_requests_total{upstream="raw",format="other"} 1)",
           R"(kevo_bypassed_requests_total{upstream="raw"} 1)",
           R"(kevo_bypassed_requests_total{upstream="default"} 0)",
       })
    EXPECT_NE(r.body.find(line + "\n"), std::string::npos) << line << "\n" << r.body;
  // The expected numbers come from the replies themselves, so they hold whatever counts the mock
  // reports. The closing newline makes the match exact: 1 does not pass for 12.
  EXPECT_NE(r.body.find("kevo_input_tokens_total{format=\"anthropic\"} " +
                        std::to_string(anthropic.input) + "\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("kevo_output_tokens_total{format=\"responses\"} " +
                        std::to_string(responses.output) + "\n"),
            std::string::npos)
      << r.body;
}

std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits, then low four: an opening brace, 0x7B, becomes %7B.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of an instant query's single series, as Prometheus writes it; empty
// while the query has no result.
std::string queryValue(uint16_t port, std::string_view query) {
  const Reply r = call(port, {.target = "/api/v1/query?query=" + urlEncode(query)});
  // A reply that cannot be used gives an empty string, which matches no expected value, so the
  // caller's wait just tries again.
  if (r.status != 200) return {};
  auto v = json::parse(r.body);
  const json::Value* data = v ? v->find("data") : nullptr;
  const json::Value* result = data ? data->find("result") : nullptr;
  // A query that matches several series also gives nothing, so each expected query must select or
  // sum down to one.
  if (!result || !result->isArray() || result->arr().size() != 1) return {};
  const json::Value* value = result->arr()[0].find("value");
  if (!value || !value->isArray() || value->arr().size() != 2) return {};
  return std::string(value->arr()[1].strOr(""));
}

TEST_F(MetricsFixture, PrometheusScrapesTheCounts) {
  const std::string prometheus = onPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";

  // Lies in the program's directory, so the fixture's cleanup removes it; server is local to the
  // test and gone by then.
  const fs::path dir = program.dir() / "prometheus";
  fs::create_directories(dir / "data");
  const uint16_t port = freePort();
  // scrape_timeout is set because Prometheus rejects one longer than the interval, and its default
  // is 10 s. The 1 s interval brings the counts in soon after the traffic. An authorization block
  // without a type means Bearer.
  std::ofstream(dir / "prometheus.yml") << "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "  scrape_timeout: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: kevo\n"
                                           "    authorization:\n"
                                           "      credentials: "
                                        << kToken
                                        << "\n"
                                           "    static_configs:\n"
                                           "      - targets: [\"127.0.0.1:"
                                        << program.port() << "\"]\n";
  Child server({prometheus, "--config.file=" + (dir / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (dir / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(port)},
               dir.string(), false);
  // listening comes first because call throws while nothing accepts the connection. An open port
  // is not enough: the ready endpoint answers 200 only when Prometheus can serve queries.
  ASSERT_TRUE(
      waitFor([&] { return listening(port) && call(port, {.target = "/-/ready"}).status == 200; },
              60s, 100ms))
      << "prometheus did not become ready";

  ASSERT_NO_FATAL_FAILURE(sendTraffic());

  // A scrape after the traffic shows its counts; each query is retried until then.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(sum(kevo_requests_total{job="kevo"}))", "4"},
      {R"(kevo_requests_total{format="anthropic"})", "1"},
      {R"(kevo_replies_total{status_class="2xx"})", "4"},
      {R"(kevo_input_tokens_total{format="chat"})", std::to_string(chat.input)},
      {R"(kevo_input_tokens_total{format="anthropic"})", std::to_string(anthropic.input)},
      {R"(kevo_output_tokens_total{format="responses"})", std::to_string(responses.output)},
      {R"(kevo_request_duration_seconds_count{upstream="default"})", "4"},
      {R"(up{job="kevo"})", "1"},
  };
  // Each query has its own 30 s and compares text, so the value must be spelled as Prometheus
  // prints it. got keeps the last answer for the failure message, and EXPECT lets the remaining
  // queries run.
  for (const auto& [query, value] : expected) {
    std::string got;
    EXPECT_TRUE(waitFor([&] { return (got = queryValue(port, query)) == value; }, 30s, 200ms))
        << query << ": " << got << ", expected " << value;
  }
}

}  // namespace
}  // namespace kevo::itest
