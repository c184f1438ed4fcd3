// Two instances of the program behind nginx (round robin, no stickiness) sharing
// one redis-server, against a third instance on its own: a conversation whose
// requests alternate between the two goes upstream as it would through one.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"
#include "support/redis_server.h"
#include "support/tool_rounds.h"

namespace kevo::itest {
namespace {

using testsupport::RedisServer;

constexpr const char* kNginx = "/usr/sbin/nginx";

using testsupport::addToolRound;
using testsupport::chatMessage;

class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(redis_.start());
    // A store call's time limit far above the default: this machine may be busy,
    // and a late answer would make a request fall back and change what is tested.
    const std::string shared = R"("responseCache":true,"sharedStoreTimeoutMs":200,)"
                               R"("sharedStore":")" +
                               redis_.url(1) + R"(",)";
    for (Program* p : {&a_, &b_})
      ASSERT_TRUE(p->start(config(*p, settings() + shared))) << p->log();
    ASSERT_TRUE(solo_.start(config(solo_, settings()))) << solo_.log();
    startNginx();
  }

  // More config.json members for every instance, each followed by a comma.
  virtual std::string settings() { return ""; }

  std::string config(const Program& p, const std::string& extra) {
    return "{" + extra + R"("host":"127.0.0.1","port":)" + std::to_string(p.port()) +
           R"(,"upstreams":{"default":"http://127.0.0.1:)" + std::to_string(mock_.port()) +
           R"("}})";
  }

  void startNginx() {
    const std::filesystem::path dir = a_.dir() / "nginx";
    std::filesystem::create_directories(dir);
    nginxPort_ = testsupport::freePort();
    std::ofstream(dir / "nginx.conf") << fmt::format(
        R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    client_max_body_size 0;
    upstream kevo {{
        server 127.0.0.1:{1};
        server 127.0.0.1:{2};
        keepalive 8;
    }}
    server {{
        listen 127.0.0.1:{3};
        location / {{
            proxy_pass http://kevo;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }}
    }}
}}
)",
        dir.string(), a_.port(), b_.port(), nginxPort_);
    nginx_ = std::make_unique<Child>(
        std::vector<std::string>{kNginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
        dir.string(), false);
    ASSERT_TRUE(testsupport::waitFor([&] { return listening(nginxPort_); }));
  }

  // A chat request of conversation `conv` (the mock's name for it) to `port`, from an
  // upstream that reports caching like a provider.
  Reply post(uint16_t port, const json::Array& messages, const std::string& conv) {
    const std::string body = json::writeCompact(json::Value(
        json::Object{{"model", json::Value("m")}, {"messages", json::Value(messages)}}));
    return call(port, {.method = "POST",
                       .target = "/v1/chat/completions",
                       .headers = {{"Content-Type", "application/json"},
                                   {"X-Mock-Conversation", conv},
                                   {"X-Mock-Prompt-Cache", "1"}},
                       .body = body});
  }

  // The body the upstream last received for `conv`.
  std::string forwarded(const std::string& conv) {
    return call(mock_.port(), {.method = "GET",
                               .target = "/_mock/last",
                               .headers = {{"X-Mock-Conversation", conv}}})
        .body;
  }

  // Sends round after round of one conversation through nginx and through the
  // instance on its own; the upstream must receive the same bytes from both.
  void sameAsOneInstance(json::Array& m, int from, int to, const std::string& name) {
    for (int r = from; r < to; ++r) {
      addToolRound(m, r);
      ASSERT_EQ(post(nginxPort_, m, name).status, 200) << "round " << r;
      ASSERT_EQ(post(solo_.port(), m, name + "-solo").status, 200) << "round " << r;
      ASSERT_EQ(forwarded(name), forwarded(name + "-solo")) << "round " << r;
    }
  }

  // A metric of the instance, its samples summed over their labels; -1 when absent.
  int64_t metric(const Program& p, std::string_view name) {
    const std::string text = call(p.port(), {.target = "/metrics"}).body;
    int64_t sum = -1;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line = std::string_view(text).substr(at, end - at);
      at = end + 1;
      if (!line.starts_with(name) || line.size() <= name.size() ||
          (line[name.size()] != ' ' && line[name.size()] != '{'))
        continue;
      sum = std::max<int64_t>(sum, 0) + std::stoll(std::string(line.substr(line.rfind(' ') + 1)));
    }
    return sum;
  }

  Mock mock_;
  RedisServer redis_;
  Program a_{"shared-a"}, b_{"shared-b"}, solo_{"shared-solo"};
  uint16_t nginxPort_ = 0;
  std::unique_ptr<Child> nginx_;
};

TEST_F(SharedStore, AConversationAlternatingBetweenInstancesGoesUpAsThroughOne) {
  // Caching: the governor keeps every body a prefix of the next until the tenth
  // request. An instance without the other's record would take its request for a
  // cold start and cut at once.
  json::Array m{chatMessage("system", std::string(10000, 's')), chatMessage("user", "task")};
  sameAsOneInstance(m, 0, 8, "alternating");
  // Round robin: both instances served it.
  EXPECT_GE(metric(a_, "kevo_requests_total"), 4);
  EXPECT_GE(metric(b_, "kevo_requests_total"), 4);
  EXPECT_EQ(metric(a_, "kevo_shared_store_fallbacks_total"), 0);
  // Each instance reports the group's counters: both instances' requests summed.
  EXPECT_TRUE(testsupport::waitFor([&] {
    return metric(a_, "kevo_group_requests_total") == 8 &&
           metric(b_, "kevo_group_requests_total") == 8;
  })) << metric(a_, "kevo_group_requests_total");
  const std::string health = call(b_.port(), {.target = "/health"}).body;
  EXPECT_NE(health.find(R"("group":{)"), std::string::npos) << health;
}

TEST_F(SharedStore, RedisStoppedMidRunFailsNoRequestAndSharingResumesWhenItIsBack) {
  json::Array m{chatMessage("system", std::string(10000, 's')), chatMessage("user", "before")};
  sameAsOneInstance(m, 0, 3, "before");

  redis_.stop();
  for (int r = 3; r < 9; ++r) {
    addToolRound(m, r);
    EXPECT_EQ(post(nginxPort_, m, "during").status, 200) << "round " << r;
  }
  EXPECT_GT(metric(a_, "kevo_shared_store_fallbacks_total") +
                metric(b_, "kevo_shared_store_fallbacks_total"),
            0);

  ASSERT_TRUE(redis_.start());
  ASSERT_TRUE(testsupport::waitFor([&] {
    return metric(a_, "kevo_shared_store_up") == 1 && metric(b_, "kevo_shared_store_up") == 1;
  }));
  json::Array after{chatMessage("system", std::string(10000, 's')), chatMessage("user", "after")};
  sameAsOneInstance(after, 0, 6, "after");
}

TEST_F(SharedStore, AHundredIdenticalRequestsOverBothInstancesReachTheUpstreamOnce) {
  // Held at the mock until every request is in: one leads on one instance, the
  // rest wait for it on theirs.
  const std::string body = json::writeCompact(json::Value(
      json::Object{{"model", json::Value("m")},
                   {"messages", json::Value(json::Array{chatMessage("user", "coalesce me")})}}));
  const Request req{.method = "POST",
                    .target = "/v1/chat/completions",
                    .headers = {{"Content-Type", "application/json"}, {"X-Mock-Gate", "g"}},
                    .body = body};
  const int64_t up0 = mock_.stats()["chat_requests"];
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Client>(nginxPort_));
    clients.back()->send(req.raw());
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return mock_.stats()["gated"] == 1; }));
  // Both instances hold their share of the requests before the gate opens (each
  // /metrics call counts its own connection too).
  ASSERT_TRUE(testsupport::waitFor([&] {
    return metric(a_, "kevo_open_client_connections") +
               metric(b_, "kevo_open_client_connections") >=
           102;
  }));
  call(mock_.port(), {.method = "POST", .target = "/_mock/gate?open=g"});
  std::string first;
  for (auto& c : clients) {
    const Reply r = c->read();
    ASSERT_EQ(r.status, 200);
    if (first.empty()) first = r.body;
    EXPECT_EQ(r.body, first);
  }
  EXPECT_EQ(mock_.stats()["chat_requests"] - up0, 1);
  EXPECT_GE(metric(a_, "kevo_requests_total"), 40);
  EXPECT_GE(metric(b_, "kevo_requests_total"), 40);
}

// Conversations summarized from a few hundred tokens, on the request path (the
// mock reports no caching).
class SharedSummaries : public SharedStore {
 protected:
  std::string settings() override {
    return R"("compressThreshold":200,"compressEvery":4,"keepRecent":2,"pruneArchive":false,)";
  }
};

TEST_F(SharedSummaries, ASummaryIsMadeOnceAndUsedByBothInstances) {
  json::Array conv{chatMessage("system", "be brief")};
  for (int i = 0; i < 4; ++i) {
    conv.push_back(chatMessage("user", "question " + std::to_string(i) + std::string(200, 'q')));
    conv.push_back(chatMessage("assistant", "answer " + std::to_string(i) + std::string(200, 'a')));
  }
  conv.push_back(chatMessage("user", "go on"));
  const auto summaries = [&] {
    auto v = json::parse(call(mock_.port(), {.target = "/_mock/summaries"}).body);
    return v ? v->find("count")->asInt().value_or(-1) : -1;
  };
  const int64_t start = summaries();
  for (int i = 0; i < 6; ++i) {
    const Reply r = post(nginxPort_, conv, "summary");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-KEVO-Compressed").value_or("<absent>"), "8") << "request " << i;
  }
  EXPECT_EQ(summaries(), start + 1);
  EXPECT_GE(metric(a_, "kevo_requests_total"), 3);
  EXPECT_GE(metric(b_, "kevo_requests_total"), 3);
}

}  // namespace
}  // namespace kevo::itest
