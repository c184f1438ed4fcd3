// Request bodies that arrive slowly, stall or are answered before they end: a
// body with no byte for the body timeout is answered 408 and closed, the
// connections held by unfinished bodies are capped (503 beyond), an upstream
// that answers before a streamed body ended has its answer relayed, and a
// pooled upstream connection that closes as a streamed body reuses it does not
// cost the request. The real Server on loopback, a timeout of 300 ms.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/server/http_conn.h"
#include "kevoproxy/server/server.h"

namespace kevo::itest {
namespace {

using namespace std::chrono_literals;

constexpr auto kBodyTimeout = 300ms;

// Bytes that show where they were cut or shifted.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string postHead(std::string_view target, size_t length, std::string_view extra = {}) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

class SlowBody : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { server_.reset(); }

  void start(size_t maxPending = 64, std::chrono::milliseconds timeout = kBodyTimeout) {
    Config c = DefaultConfig();
    c.host = "127.0.0.1";
    c.port = 5100;
    c.upstreams = {{"default", "http://127.0.0.1:" + std::to_string(mock_.port())},
                   {"tls", "https://127.0.0.1:" + std::to_string(tlsMock_.port())}};
    c.insecureTLS = true;  // the TLS mock's certificate is its own
    Apply(c);
    server_ = std::make_unique<srv::Server>(srv::ServerOptions{
        .threads = 2, .listenPort = 0, .bodyTimeout = timeout, .maxPendingBodies = maxPending});
    ASSERT_EQ(server_->Start(), "");
    port_ = server_->BoundPort();
  }

  Mock mock_;
  Mock tlsMock_{testsupport::MockUpstream::Options{.tls = true}};
  std::unique_ptr<srv::Server> server_;
  uint16_t port_ = 0;
};

// ---- The body timeout -------------------------------------------------------

TEST_F(SlowBody, StalledBodyIsAnswered408AndClosedWhateverItsFraming) {
  start();
  struct Case {
    const char* what;
    std::string head;
    std::string part;  // sent, then nothing more
  };
  const Case cases[] = {
      {"a chat body read whole", postHead("/v1/chat/completions", 5000), "{\"model\":"},
      {"a large body streamed upstream", postHead("/v1/files", 1 << 20), pattern(1000)},
      {"a chunked body", "POST /v1/files HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10\r\n0123456789abcdef\r\n"},
      {"a head with no body byte yet", postHead("/v1/files", 100), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(port_, 5s);
    cl.send(c.head + c.part);
    Reply r = cl.read();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.header("Connection").value_or(""), "close");
    EXPECT_TRUE(cl.closedWithin(2s));
  }
  // The upstream calls of the streamed ones were cut with them.
  EXPECT_TRUE(mock_.waitOpen(0, 5s));
  EXPECT_EQ(call(port_, {.target = "/v1/models"}).status, 200) << "the proxy still serves";
}

// The limit is on the wait for each byte, not on the whole body.
TEST_F(SlowBody, SlowButSteadyBodyOutlastsTheTimeoutAndArrivesWhole) {
  start();
  const std::string body = pattern(200 * 1024);
  for (const char* target : {"/v1/files", "/tls/v1/files"}) {
    SCOPED_TRACE(target);
    Client cl(port_, 10s);
    cl.send(postHead(target, body.size(), "X-Mock-Echo: 1\r\n"));
    // Eight pieces a third of the timeout apart: more than twice the timeout in all.
    const size_t piece = body.size() / 8;
    for (size_t off = 0; off < body.size(); off += piece) {
      std::this_thread::sleep_for(kBodyTimeout / 3);
      cl.send(std::string_view(body).substr(off, piece));
    }
    Reply r = cl.read();
    ASSERT_EQ(r.status, 200) << r.body;
    auto echo = json::parse(r.body);
    ASSERT_TRUE(echo && echo->isObject());
    EXPECT_EQ(echo->find("body")->str(), body);
  }
}

// ---- The cap on pending bodies ----------------------------------------------

TEST_F(SlowBody, BodiesBeyondTheCapAre503AndTheCapFreesAsBodiesEnd) {
  start(2, 10s);
  const std::string body = pattern(100 * 1024);
  // Two bodies under way, one read whole and one streamed, hold the cap.
  Client first(port_), second(port_);
  first.send(postHead("/v1/chat/completions", 5000, "X-Mock-Echo: 1\r\n") + "{\"model\":");
  second.send(postHead("/v1/files", body.size(), "X-Mock-Echo: 1\r\n") + body.substr(0, 1000));
  // Both must hold their places before the third comes (a sanitizer build is slow).
  ASSERT_TRUE(waitFor([] { return srv::pendingBodies() >= 2; }));

  Client third(port_);
  third.send(postHead("/v1/files", 10, "X-Mock-Echo: 1\r\n") + "01234");
  Reply refused = third.read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Connection").value_or(""), "close");
  EXPECT_TRUE(third.closedWithin(2s));
  EXPECT_EQ(call(port_, {.target = "/v1/models"}).status, 200) << "a request without a body";

  second.send(body.substr(1000));
  EXPECT_EQ(second.read().status, 200);
  Reply after = call(port_, {.method = "POST",
                             .target = "/v1/files",
                             .headers = {{"X-Mock-Echo", "1"}},
                             .body = "0123456789"});
  EXPECT_EQ(after.status, 200) << "a finished body gives its place back";
}

// ---- An upstream that answers before the body ended -------------------------

TEST_F(SlowBody, EarlyAnswerToAStreamedBodyIsRelayedAndTheConnectionCloses) {
  start(64, 30s);
  const struct {
    const char* target;
    const char* status;
    int want;
  } cases[] = {{"/v1/files", "401", 401},
               {"/v1/files", "413", 413},
               {"/v1/files", "200", 200},
               {"/tls/v1/files", "401", 401}};
  const std::string body = pattern(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.status);
    // Most of the body is never sent: the reply must come without it, long
    // before the 30 s body timeout.
    Client cl(port_, 10s);
    cl.send(
        postHead(c.target, body.size(), std::string("X-Mock-Early-Status: ") + c.status + "\r\n") +
        body.substr(0, 2000));
    Reply r = cl.read();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.want) << r.body;
    EXPECT_NE(r.body.find("mock error"), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Connection").value_or(""), "close");
    EXPECT_TRUE(cl.closedWithin(3s));
  }
}

// ---- A pooled connection the upstream closes as it is reused -----------------

TEST_F(SlowBody, StreamedBodyGetsThroughWhenItsPooledConnectionCloses) {
  start(64, 10s);
  const std::string body = pattern(300 * 1024);
  struct Case {
    const char* what;
    std::chrono::milliseconds idle;  // between the reply and the streamed body
    size_t firstPiece;               // sent before a pause
  };
  const Case cases[] = {
      // Reused at once: the close is seen while the sender pauses, and the
      // first bytes go again on a new connection.
      {"reused at once, a slow sender", 0ms, 1000},
      // Idle longer than a streamed body trusts: a new connection from the start.
      {"idle past the freshness limit, a fast sender", 2200ms, 300 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl(port_, 10s);
    cl.send("GET /v1/models HTTP/1.1\r\nHost: a\r\nX-Mock-Drop-Next: 1\r\n\r\n");
    ASSERT_EQ(cl.read().status, 200);
    std::this_thread::sleep_for(c.idle);
    cl.send(postHead("/v1/files", body.size(), "X-Mock-Echo: 1\r\n") +
            body.substr(0, c.firstPiece));
    std::this_thread::sleep_for(200ms);
    if (c.firstPiece < body.size()) cl.send(std::string_view(body).substr(c.firstPiece));
    Reply r = cl.read();
    ASSERT_EQ(r.status, 200) << r.body;
    auto echo = json::parse(r.body);
    ASSERT_TRUE(echo && echo->isObject());
    EXPECT_EQ(echo->find("body")->str(), body);
  }
}

}  // namespace
}  // namespace kevo::itest
