// The real Server on a loopback port in front of tools/mock-upstream, driven
// over plain sockets: error replies, routing, header rewriting, streaming,
// metering, lifecycle and the faults of clients and upstreams.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/net/http_client.h"
#include "kevoproxy/server/server.h"
#include "kevoproxy/util/counters.h"

namespace kevo::itest {

using srv::Server;
using srv::ServerOptions;
using srv::Stats;
namespace {

using namespace std::chrono_literals;

// One mock upstream and one Server for the whole program.
struct World {
  Mock mock;
  uint16_t dead = freePort();
  Server server{ServerOptions{.threads = 2, .listenPort = 0}};

  std::string mockURL() const { return mock.url(); }

  // Publishes the test configuration. withDisabled adds an upstream with an
  // empty URL, which Start would refuse, so it is added only while running.
  void apply(bool withDisabled, std::string token = {}) {
    Config c = DefaultConfig();
    c.host = "127.0.0.1";
    c.port = 5100;
    c.upstreams = {
        {"default", mockURL()},
        {"v1up", mockURL() + "/v1"},
        {"api", mockURL() + "/api/v1"},
        {"cred", "http://user:p%40ss@127.0.0.1:" + std::to_string(mock.port())},
        {"dead", "http://127.0.0.1:" + std::to_string(dead)},
    };
    if (withDisabled) c.upstreams["off"] = "";
    c.authToken = std::move(token);
    Apply(c);
  }

  void start() {
    apply(false);
    ASSERT_EQ(server.Start(), "");
    apply(true);
  }
  uint16_t port() { return server.BoundPort(); }
};

World* world = nullptr;

class WorldEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    world = new World();
    world->start();
  }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new WorldEnv);

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world->server.Running()) world->start();
    world->apply(true);
  }
  uint16_t port() { return world->port(); }
};

std::string onlyHeader(const Reply& r, std::string_view name) {
  return r.header(name).value_or("<absent>");
}

// The mock's echo of a forwarded request.
struct Echo {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    return out;
  }
};

Echo echoOf(const Reply& r) {
  Echo e;
  auto v = json::parse(r.body);
  if (!v || !v->isObject()) return e;
  e.method = v->find("method")->str();
  e.target = v->find("target")->str();
  e.body = v->find("body")->str();
  for (const auto& h : v->find("headers")->arr())
    e.headers.emplace_back(h.arr()[0].str(), h.arr()[1].str());
  return e;
}

Request echoRequest(std::string target) {
  return {.method = "GET", .target = std::move(target), .headers = {{"X-Mock-Echo", "1"}}};
}

// ---- The proxy's own error replies, byte for byte -------------------------

TEST_F(Proxy, ErrorRepliesAreByteExactAndCountOnlyForwardedRequests) {
  struct Case {
    const char* what;
    std::string token;
    Request req;
    int status;
    std::string body;
    int64_t counted;
  };
  const Case cases[] = {
      {"no token presented",
       "s3cret",
       {.target = "/v1/models"},
       401,
       R"({"error":{"message":"KEVO-proxy: missing or invalid access token","type":"authentication_error"}})",
       0},
      {"bearer in lower case",
       "s3cret",
       {.target = "/v1/models", .headers = {{"Authorization", "bearer s3cret"}}},
       401,
       R"({"error":{"message":"KEVO-proxy: missing or invalid access token","type":"authentication_error"}})",
       0},
      {"token plus one character",
       "s3cret",
       {.target = "/v1/models", .headers = {{"Authorization", "Bearer s3crett"}}},
       401,
       R"({"error":{"message":"KEVO-proxy: missing or invalid access token","type":"authentication_error"}})",
       0},
      {"unknown upstream header",
       "",
       {.target = "/v1/models", .headers = {{"X-KEVO-Upstream", "nope"}}},
       400,
       R"({"error":{"message":"KEVO-proxy: unknown upstream \"nope\"","type":"invalid_request_error"}})",
       0},
      {"header naming a disabled upstream",
       "",
       {.target = "/v1/models", .headers = {{"X-KEVO-Upstream", "off"}}},
       400,
       R"({"error":{"message":"KEVO-proxy: unknown upstream \"off\"","type":"invalid_request_error"}})",
       0},
      {"path naming a disabled upstream",
       "",
       {.target = "/off/v1/models"},
       400,
       R"x({"error":{"message":"KEVO-proxy: upstream \"off\" is disabled (empty URL in config)","type":"invalid_request_error"}})x",
       0},
      {"upstream refuses", "", {.target = "/dead/v1/models"}, 502, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world->apply(true, c.token);
    int64_t before = counters().requests.load();
    Reply r = call(port(), c.req);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(onlyHeader(r, "Content-Type"), "application/json");
    if (c.status == 502) {
      // The error text is the system's; the envelope around it is ours.
      const std::string prefix =
          R"({"error":{"message":"KEVO-proxy: upstream \"dead\" unreachable ()";
      EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
      EXPECT_TRUE(r.body.ends_with(R"x()","type":"upstream_error"}})x")) << r.body;
      EXPECT_NE(r.body.find("127.0.0.1:" + std::to_string(world->dead)), std::string::npos)
          << r.body;
      EXPECT_TRUE(json::parse(r.body).has_value());
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(counters().requests.load() - before, c.counted);
  }
}

// Start and save refuse such addresses; one published anyway (a record applied
// directly) is answered as unreachable, by path or by header, and nothing is sent.
TEST_F(Proxy, UpstreamURLThatDoesNotParseAnswersUnreachable) {
  Config c = DefaultConfig();
  c.host = "127.0.0.1";
  c.upstreams = {{"default", world->mockURL()},
                 {"broken", "http://[::1"},
                 {"nohost", "http:///v1"},
                 {"file", "file:///tmp/x"}};
  Apply(c);
  for (const char* name : {"broken", "nohost", "file"}) {
    SCOPED_TRACE(name);
    const std::string want = std::string(R"({"error":{"message":"KEVO-proxy: upstream \")") + name +
                             R"x(\" unreachable (URL does not parse)","type":"upstream_error"}})x";
    const int64_t before = counters().requests.load();
    const Reply byPath = call(port(), {.target = "/" + std::string(name) + "/v1/models"});
    ASSERT_TRUE(byPath.ok);
    EXPECT_EQ(byPath.status, 502);
    EXPECT_EQ(byPath.body, want);
    const Reply byHeader =
        call(port(), {.target = "/v1/models", .headers = {{"X-KEVO-Upstream", name}}});
    ASSERT_TRUE(byHeader.ok);
    EXPECT_EQ(byHeader.status, 502);
    EXPECT_EQ(byHeader.body, want);
    EXPECT_EQ(counters().requests.load(), before);
  }
}

TEST_F(Proxy, AccessTokenAcceptedFormsReachTheUpstream) {
  world->apply(true, "s3cret");
  const std::vector<std::pair<std::string, std::string>> accepted[] = {
      {{"Authorization", "Bearer s3cret"}},
      {{"X-Api-Key", "s3cret"}},
      {{"Authorization", "Bearer wrong"}, {"X-Api-Key", "s3cret"}},
  };
  for (const auto& headers : accepted) {
    Request req = echoRequest("/v1/models");
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    Reply r = call(port(), req);
    EXPECT_EQ(r.status, 200) << headers[0].second;
    EXPECT_EQ(echoOf(r).target, "/v1/models");
  }
}

// ---- Routing and rewriting --------------------------------------------------

TEST_F(Proxy, RoutingTableEndToEnd) {
  struct Case {
    std::string upstreamHeader;
    std::string clientTarget;
    std::string seenByUpstream;
  };
  const Case cases[] = {
      {"", "/v1/chat/completions", "/v1/chat/completions"},
      {"", "/chat/completions", "/v1/chat/completions"},
      {"", "/models", "/v1/models"},
      {"", "/messages", "/messages"},
      {"", "/v1/v1/models", "/v1/models"},
      {"", "/v1/models?limit=2&after=x", "/v1/models?limit=2&after=x"},
      {"", "/v1up/chat/completions", "/v1/chat/completions"},
      {"", "/v1up/v1/models", "/v1/models"},
      {"", "/v1up", "/v1up"},  // no slash after the name: default, whole path
      {"", "/api/v1/chat/completions", "/api/v1/chat/completions"},
      {"", "/api/chat/completions?x=1", "/api/v1/chat/completions?x=1"},
      {"v1up", "/v1up/v1/chat/completions", "/v1/chat/completions"},
      {"v1up", "/models", "/v1/models"},
      {"api", "/v1/embeddings", "/api/v1/embeddings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstreamHeader + " " + c.clientTarget);
    Request req = echoRequest(c.clientTarget);
    if (!c.upstreamHeader.empty()) req.headers.emplace_back("X-KEVO-Upstream", c.upstreamHeader);
    Reply r = call(port(), req);
    ASSERT_EQ(r.status, 200) << r.body;
    Echo e = echoOf(r);
    EXPECT_EQ(e.target, c.seenByUpstream);
    EXPECT_EQ(e.all("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(world->mock.port())});
  }
}

TEST_F(Proxy, UncleanPathsRedirectToTheCleanPath) {
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"//v1//models", "/v1/models"},
      {"/v1/./models?x=1", "/v1/models?x=1"},
      {"/v1/chat/../models/", "/v1/models/"},
      {"/a/../health", "/health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = call(port(), {.target = c.target});
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(onlyHeader(r, "Location"), c.location);
  }
}

TEST_F(Proxy, RequestHeadersAsForwarded) {
  const std::string mockHost = "127.0.0.1:" + std::to_string(world->mock.port());
  // Credentials from the upstream URL's user information, decoded.
  {
    Request req = echoRequest("/cred/v1/models");
    Echo e = echoOf(call(port(), req));
    EXPECT_EQ(e.all("Authorization"), std::vector<std::string>{"Basic dXNlcjpwQHNz"});  // user:p@ss
  }
  // The client's own Authorization wins.
  {
    Request req = echoRequest("/cred/v1/models");
    req.headers.emplace_back("Authorization", "Bearer client-key");
    Echo e = echoOf(call(port(), req));
    EXPECT_EQ(e.all("Authorization"), std::vector<std::string>{"Bearer client-key"});
  }
  // Ours and hop-by-hop headers stay here; X-Forwarded-For gains the client.
  {
    Request req = echoRequest("/v1/models?q=1");
    req.headers.insert(req.headers.end(), {{"X-KEVO-Upstream", "default"},
                                           {"Accept-Encoding", "gzip, br"},
                                           {"X-Forwarded-For", "10.1.2.3"},
                                           {"Connection", "keep-alive, X-Hop"},
                                           {"X-Hop", "1"},
                                           {"Keep-Alive", "timeout=5"},
                                           {"Proxy-Authorization", "Basic eDp5"},
                                           {"X-Custom", "kept"}});
    Echo e = echoOf(call(port(), req));
    EXPECT_EQ(e.target, "/v1/models?q=1");
    for (const char* gone :
         {"X-KEVO-Upstream", "Accept-Encoding", "X-Hop", "Keep-Alive", "Proxy-Authorization"})
      EXPECT_TRUE(e.all(gone).empty()) << gone;
    EXPECT_EQ(e.all("X-Forwarded-For"), std::vector<std::string>{"10.1.2.3, 127.0.0.1"});
    EXPECT_EQ(e.all("X-Custom"), std::vector<std::string>{"kept"});
    EXPECT_EQ(e.all("Host"), std::vector<std::string>{mockHost});
    EXPECT_TRUE(e.all("Authorization").empty());
  }
  // A POST body arrives unchanged, whatever its size.
  {
    std::string body(300 * 1024, 'b');
    body[0] = '{';
    Request req{.method = "POST",
                .target = "/v1/embeddings",
                .headers = {{"X-Mock-Echo", "1"}},
                .body = body};
    Echo e = echoOf(call(port(), req));
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.body, body);
  }
}

// ---- Health -----------------------------------------------------------------

TEST_F(Proxy, HealthAnswersWithoutTokenAndIsNotCounted) {
  world->apply(true, "s3cret");
  int64_t before = counters().requests.load();
  Reply r = call(port(), {.target = "/health"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(onlyHeader(r, "Content-Type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"status":"ok","upstreams":{"api":")")) << r.body;
  EXPECT_EQ(counters().requests.load(), before);
}

// ---- Streaming and metering -------------------------------------------------

TEST_F(Proxy, StreamedChunksArriveAsTheyAreSent) {
  Client c(port());
  Request req{.method = "POST",
              .target = "/v1/chat/completions?chunks=4&chunk_delay_ms=300",
              .body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})"};
  c.send(req.raw());
  Reply h = c.readHeader();
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(onlyHeader(h, "Content-Type"), "text/event-stream");
  EXPECT_EQ(onlyHeader(h, "Transfer-Encoding"), "chunked");
  // Each read returns what the upstream sent so far: the first event long
  // before the stream ends.
  auto t0 = std::chrono::steady_clock::now();
  std::string first = c.readSome();
  auto tFirst = std::chrono::steady_clock::now();
  EXPECT_NE(first.find("Hello from mock"), std::string::npos);
  EXPECT_EQ(first.find("[DONE]"), std::string::npos);
  std::string all = first;
  while (all.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c.readSome();
    if (more.empty()) break;
    all += more;
  }
  auto tEnd = std::chrono::steady_clock::now();
  EXPECT_NE(all.find("data: [DONE]"), std::string::npos);
  EXPECT_GE(tEnd - tFirst, 600ms);  // three more events 300 ms apart came later
  (void)t0;
}

// The usage a reply reports (prompt, total), as the meter should count it.
std::pair<int64_t, int64_t> usageIn(std::string_view replyBody) {
  auto at = replyBody.rfind("\"usage\":");
  if (at == std::string_view::npos) return {-1, -1};
  auto num = [&](std::string_view key) -> int64_t {
    auto k = replyBody.find("\"" + std::string(key) + "\":", at);
    if (k == std::string_view::npos) return -1;
    return std::stoll(std::string(replyBody.substr(k + key.size() + 3, 20)));
  };
  return {num("prompt_tokens"), num("total_tokens")};
}

TEST_F(Proxy, ChatRepliesAreMeteredAndCounted) {
  auto& k = counters();
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"count me please"}]})";
  int64_t requests = k.requests.load(), total = k.total_tokens.load(),
          prompt = k.prompt_tokens.load();
  Reply r = call(port(), {.method = "POST", .target = "/v1/chat/completions", .body = body});
  ASSERT_EQ(r.status, 200);
  auto [replyPrompt, replyTotal] = usageIn(r.body);
  ASSERT_GT(replyTotal, 0) << r.body;
  // The meter records when the reply finishes, right after its last byte.
  waitFor([&] { return k.total_tokens.load() != total; });
  EXPECT_EQ(k.requests.load() - requests, 1);
  EXPECT_EQ(k.total_tokens.load() - total, replyTotal);
  EXPECT_EQ(k.prompt_tokens.load() - prompt, replyPrompt);

  // A streamed reply carries its usage in the last event.
  total = k.total_tokens.load();
  const std::string sbody =
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"stream"}]})";
  Reply s =
      call(port(), {.method = "POST", .target = "/v1/chat/completions?chunks=3", .body = sbody});
  ASSERT_EQ(s.status, 200);
  auto [streamPrompt, streamTotal] = usageIn(s.body);
  ASSERT_GT(streamTotal, 0) << s.body;
  EXPECT_EQ(streamTotal, streamPrompt + 3);
  waitFor([&] { return k.total_tokens.load() != total; });
  EXPECT_EQ(k.total_tokens.load() - total, streamTotal);

  // A GET on a chat path is not a chat request: forwarded, counted, not metered.
  total = k.total_tokens.load();
  requests = k.requests.load();
  Reply g = call(port(), echoRequest("/v1/chat/completions"));
  EXPECT_EQ(g.status, 200);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(k.total_tokens.load(), total);
  EXPECT_EQ(k.requests.load() - requests, 1);
}

TEST_F(Proxy, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c(port());
  for (int i = 0; i < 3; ++i) {
    c.send(echoRequest("/v1/models").raw());
    Reply r = c.read();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.status, 200);
  }
  c.send(Request{.method = "HEAD", .target = "/v1/fixed/100"}.raw());
  Reply h = c.read(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(onlyHeader(h, "Content-Length"), "100");
  c.send(Request{.target = "/v1/fixed/5"}.raw());
  EXPECT_EQ(c.read().body, "xxxxx");
}

// Requests sent back to back before any reply (the client's next request is
// already buffered while a reply is relayed) are answered in turn, and the
// connection then goes on one request at a time.
TEST_F(Proxy, PipelinedRequestsAreAnsweredInTurn) {
  Client c(port());
  c.send(echoRequest("/v1/models?n=1").raw() +
         Request{.method = "POST", .target = "/v1/fixed/7", .body = "abc"}.raw() +
         echoRequest("/v1/models?n=3").raw());
  Reply first = c.read();
  EXPECT_EQ(echoOf(first).target, "/v1/models?n=1");
  EXPECT_EQ(c.read().body, "xxxxxxx");
  EXPECT_EQ(echoOf(c.read()).target, "/v1/models?n=3");
  for (int i = 0; i < 2; ++i) {
    c.send(Request{.target = "/v1/fixed/5"}.raw());
    EXPECT_EQ(c.read().body, "xxxxx") << i;
  }
}

// A client that leaves between requests ends its connection, whether the last
// reply was relayed (the wait for the next request is the relay's watch) or
// answered by the proxy itself.
TEST_F(Proxy, AnIdleConnectionEndsWhenItsClientLeaves) {
  const struct {
    const char* what;
    Request last;
  } cases[] = {
      {"after a relayed reply", echoRequest("/v1/models")},
      {"after the proxy's own reply", Request{.target = "/health"}},
  };
  auto& open = counters().open_client_connections;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The connections of earlier tests close as their clients went.
    ASSERT_TRUE(waitFor([&] { return open.load() == 0; })) << open.load();
    {
      Client c(port());
      c.send(tc.last.raw());
      ASSERT_EQ(c.read().status, 200);
      EXPECT_EQ(open.load(), 1);
    }
    EXPECT_TRUE(waitFor([&] { return open.load() == 0; })) << open.load();
  }
}

// ---- Faults -----------------------------------------------------------------

TEST_F(Proxy, UpstreamResetMidStreamCutsTheClient) {
  Client c(port());
  Request req{.method = "POST",
              .target = "/v1/chat/completions?chunks=5&reset_after=2",
              .body = R"({"model":"m","stream":true,"messages":[]})"};
  c.send(req.raw());
  Reply h = c.readHeader();
  ASSERT_EQ(h.status, 200);
  std::string rest = c.readToClose();
  EXPECT_NE(rest.find("Hello from mock"), std::string::npos);
  // No terminating chunk: the client can tell the reply was cut.
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("[DONE]"), std::string::npos);
}

TEST_F(Proxy, UpstreamResetBeforeTheBodyCutsTheClient) {
  Client c(port());
  c.send(Request{.target = "/v1/models?reset_after=0"}.raw());
  Reply r = c.read();
  EXPECT_FALSE(r.ok);  // never a complete reply
  EXPECT_TRUE(c.closedWithin(5s));
}

TEST_F(Proxy, UpstreamErrorStatusPassesThrough) {
  Reply r = call(port(), {.target = "/v1/models?status=503"});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":{"message":"mock error 503","type":"server_error"}})");
}

TEST_F(Proxy, ClientLeavingCancelsTheUpstreamExchange) {
  // Without idle pooled connections every open upstream connection is a live exchange.
  net::outboundClient().closeIdle();
  ASSERT_TRUE(world->mock.waitOpen(0, 5s));
  const int64_t idleBefore = 0;
  struct Case {
    const char* what;
    std::string target;
    bool readFirst;
    bool nextRequestSent = false;  // already buffered while the reply is awaited
  };
  const Case cases[] = {
      {"upstream stalls before its header", "/v1/chat/completions?stall=headers", false},
      {"upstream stalls mid-stream", "/v1/chat/completions?stall=body&chunks=5", true},
      {"the client's next request sent with it", "/v1/chat/completions?stall=headers", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    {
      Client c(port());
      const std::string request =
          Request{.method = "POST", .target = tc.target, .body = R"({"stream":true,"messages":[]})"}
              .raw();
      c.send(tc.nextRequestSent ? request + echoRequest("/v1/models").raw() : request);
      if (tc.readFirst) {
        ASSERT_EQ(c.readHeader().status, 200);
        EXPECT_NE(c.readSome().find("Hello from mock"), std::string::npos);
      } else {
        std::this_thread::sleep_for(300ms);  // the upstream holds the request
      }
      EXPECT_GE(world->mock.stats()["connections_open"] - 1, idleBefore + 1);
    }  // the client closes its connection here
    EXPECT_TRUE(world->mock.waitOpen(idleBefore, 5s)) << "upstream connection left open";
  }
}

TEST_F(Proxy, MalformedRequestsGet400AndTheConnectionCloses) {
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /v1/models HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /v1/models HTTP/9.9\r\n\r\n",
      "GET relative/path HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& raw : bad) {
    SCOPED_TRACE(raw);
    Client c(port());
    c.send(raw);
    std::string got = c.readToClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  }
  // The server is still fine.
  EXPECT_EQ(call(port(), echoRequest("/v1/models")).status, 200);
}

// Header stalls are cut once the header timer runs out, counted from each
// request's first byte; idle keep-alive connections wait without limit. A
// server of its own, with a short timer.
TEST_F(Proxy, HeaderStallsAreCutIdleConnectionsStay) {
  using clock = std::chrono::steady_clock;
  constexpr auto limit = 300ms;
  Server server{ServerOptions{.threads = 2, .listenPort = 0, .headerTimeout = limit}};
  world->apply(false);  // Start refuses the disabled upstream
  ASSERT_EQ(server.Start(), "");
  world->apply(true);
  const uint16_t port = server.BoundPort();

  const auto connecting = clock::now();
  Client idle(port), silent(port), partial(port), slowSecond(port);
  idle.send(echoRequest("/v1/models").raw());
  ASSERT_EQ(idle.read().status, 200);
  slowSecond.send(echoRequest("/v1/models").raw());
  ASSERT_EQ(slowSecond.read().status, 200);
  partial.send("GET /v1/models HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(limit / 2);
  // A later request's timer starts at its own first byte, not at the end of
  // the previous request: it outlives the first requests' timers.
  const auto secondStarted = clock::now();
  slowSecond.send("GET /v1/models HTTP/1.1\r\n");

  EXPECT_TRUE(silent.closedWithin(5s));
  EXPECT_TRUE(partial.closedWithin(5s));
  EXPECT_GE(clock::now() - connecting, limit);
  EXPECT_TRUE(slowSecond.closedWithin(5s));
  EXPECT_GE(clock::now() - secondStarted, limit);
  // The idle connection waited past every limit and still serves.
  idle.send(echoRequest("/v1/models").raw());
  EXPECT_EQ(idle.read().status, 200);
  server.Stop();
}

// ---- Lifecycle --------------------------------------------------------------

TEST_F(Proxy, StopCutsStreamsAndIdleConnectionsAtOnce) {
  Client idle(port());
  idle.send(echoRequest("/v1/models").raw());
  ASSERT_EQ(idle.read().status, 200);

  Client streaming(port());
  streaming.send(Request{.method = "POST",
                         .target = "/v1/chat/completions?chunks=100&chunk_delay_ms=200",
                         .body = R"({"stream":true,"messages":[]})"}
                     .raw());
  ASSERT_EQ(streaming.readHeader().status, 200);
  ASSERT_FALSE(streaming.readSome().empty());

  const uint16_t oldPort = port();
  world->server.Stop();
  EXPECT_FALSE(world->server.Running());
  EXPECT_EQ(world->server.Addr(), "");
  // The stream would last 20 s more; both connections end now.
  EXPECT_TRUE(streaming.closedWithin(2s));
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_THROW(Client refused(oldPort), std::runtime_error);
  world->server.Stop();  // stopping twice is harmless
}

TEST_F(Proxy, StartTwiceKeepsTheFirstRun) {
  const uint16_t p = port();
  const std::string addr = world->server.Addr();
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(p));
  EXPECT_EQ(world->server.Start(), "");
  EXPECT_EQ(port(), p);
  EXPECT_EQ(world->server.Addr(), addr);
  EXPECT_EQ(call(port(), echoRequest("/v1/models")).status, 200);
}

TEST_F(Proxy, StartRefusesWhileALoadErrorStands) {
  world->server.Stop();
  world->apply(false);
  setLoadErr(std::string("config /x/config.json: unexpected end of JSON input"));
  EXPECT_EQ(world->server.Start(),
            "refusing to start: config /x/config.json: unexpected end of JSON input (a half-parsed "
            "config drops the "
            "auth token; fix or delete config.json to run on defaults)");
  EXPECT_FALSE(world->server.Running());
  setLoadErr(std::nullopt);
  EXPECT_EQ(world->server.Start(), "");
  EXPECT_TRUE(world->server.Running());
}

TEST_F(Proxy, StartReportsValidationAndListenErrors) {
  world->server.Stop();
  world->apply(true);  // "off" has an empty URL
  std::string err = world->server.Start();
  EXPECT_EQ(err, R"(upstream "off" has bad URL "" (check config.json))");
  EXPECT_FALSE(world->server.Running());

  // The configured port in use: the system's listen error, unchanged in substance.
  Server other{ServerOptions{.threads = 2}};
  Config c = DefaultConfig();
  c.host = "127.0.0.1";
  c.port = world->mock.port();
  c.upstreams = {{"default", "http://127.0.0.1:" + std::to_string(world->dead)}};
  Apply(c);
  err = other.Start();
  EXPECT_NE(err.find("already in use"), std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("listen tcp 127.0.0.1:" + std::to_string(world->mock.port()) + ": "))
      << err;
  EXPECT_FALSE(other.Running());
  EXPECT_EQ(other.Port(), world->mock.port());
}

TEST_F(Proxy, CountersSurviveRestarts) {
  call(port(), echoRequest("/v1/models"));
  const int64_t before = counters().requests.load();
  world->apply(false);
  ASSERT_EQ(world->server.Restart(), "");
  world->apply(true);
  EXPECT_TRUE(world->server.Running());
  EXPECT_EQ(counters().requests.load(), before);
  Stats s = world->server.Snapshot();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Addr, "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(s.Requests, before);
}

// ---- Certificate checks towards upstreams follow the live switch ----------

TEST_F(Proxy, SelfSignedUpstreamIsReachedOnlyWithVerificationOff) {
  testsupport::MockUpstream tlsMock({.tls = true});
  auto applyTLS = [&](bool insecure) {
    Config c = DefaultConfig();
    c.host = "127.0.0.1";
    c.upstreams = {{"default", world->mockURL()}, {"tls", tlsMock.url()}};
    c.insecureTLS = insecure;
    Apply(c);
  };

  applyTLS(false);
  Reply refused = call(port(), {.target = "/tls/v1/models"});
  EXPECT_EQ(refused.status, 502);
  EXPECT_NE(refused.body.find(R"(upstream \"tls\" unreachable)"), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("certificate"), std::string::npos) << refused.body;

  applyTLS(true);
  Reply reached = call(port(), {.target = "/tls/v1/models"});
  EXPECT_EQ(reached.status, 200) << reached.body;
  EXPECT_NE(reached.body.find("\"data\""), std::string::npos) << reached.body;

  // Switching back applies to the next exchange: a pooled insecure connection is not reused.
  applyTLS(false);
  EXPECT_EQ(call(port(), {.target = "/tls/v1/models"}).status, 502);
}

TEST_F(Proxy, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  // The client holds its body back until told to go on; a proxy that never
  // answers leaves it waiting for its own time-out.
  Client cl(port(), 2s);
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  cl.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-Mock-Echo: 1\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(cl.readSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  cl.send(body);
  Reply r = cl.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(echoOf(r).method, "POST");
}

}  // namespace
}  // namespace kevo::itest
