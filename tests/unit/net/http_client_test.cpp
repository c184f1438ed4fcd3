#include "kevoproxy/net/http_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/json/parse.h"
#include "support/mock_upstream.h"

namespace kevo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// gtest's ASSERT_* return; coroutines must co_return.
#define CO_ASSERT(cond)                   \
  if (!(cond)) {                          \
    ADD_FAILURE() << "failed: " << #cond; \
    co_return;                            \
  }

using testsupport::MockUpstream;

// One plain and one TLS mock for the suite; a single thread each.
std::unique_ptr<MockUpstream> plainMock, tlsMock;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plainMock = std::make_unique<MockUpstream>(MockUpstream::Options{.threads = 1});
    tlsMock = std::make_unique<MockUpstream>(MockUpstream::Options{.tls = true, .threads = 1});
  }
  static void TearDownTestSuite() {
    plainMock.reset();
    tlsMock.reset();
  }
  void SetUp() override { ASSERT_TRUE(plainMock && tlsMock) << "mock-upstream did not start"; }

  // Runs one coroutine on this test's io_context to completion.
  void run(std::function<asio::awaitable<void>()> body) {
    bool finished = false;
    asio::co_spawn(ioc_, body(), [&](std::exception_ptr e) {
      finished = true;
      if (e) std::rethrow_exception(e);
    });
    ioc_.run();
    ioc_.restart();
    EXPECT_TRUE(finished);
  }

  static Request request(std::string method, const std::string& pathQuery, bool tls = false) {
    Request r;
    r.method = std::move(method);
    const int port = tls ? tlsMock->port() : plainMock->port();
    r.url = *parseUrl((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) +
                      pathQuery);
    return r;
  }

  static std::string connectionOf(const Exchange& ex) {
    auto it = ex.header().find("X-Mock-Connection");
    return it == ex.header().end() ? "" : std::string(it->value());
  }

  // Open connections the mock sees (the asking connection included, it is closed after).
  asio::awaitable<int64_t> mockOpenConnections() {
    HttpClient probe(HttpClient::Limits{}, ProxyEnv{});
    auto r = co_await probe.fetch(request("GET", "/_mock/stats?close=1"));
    auto v = json::parse(r.body);
    if (r.error || !v || !v->find("connections_open")) co_return -1;
    co_return *v->find("connections_open")->asInt();
  }
  // The same once connections closed by earlier tests have been noticed.
  asio::awaitable<int64_t> settledOpenConnections() {
    int64_t last = co_await mockOpenConnections();
    for (int i = 0; i < 40; ++i) {
      co_await sleep(50ms);
      int64_t now = co_await mockOpenConnections();
      if (now == last) break;
      last = now;
    }
    co_return last;
  }
  // Waits (up to 5 s) until the mock sees at most `limit` open connections.
  asio::awaitable<int64_t> openConnectionsDownTo(int64_t limit) {
    int64_t now = co_await mockOpenConnections();
    for (int i = 0; i < 200 && now > limit; ++i) {
      co_await sleep(25ms);
      now = co_await mockOpenConnections();
    }
    co_return now;
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Declared before the client: the client (and its pool) goes first.
  asio::io_context ioc_;
  HttpClient client_{HttpClient::Limits{}, ProxyEnv{}};
};

TEST_F(HttpClientTest, HandsOnEachPieceAsItArrives) {
  run([&]() -> asio::awaitable<void> {
    // The mock sends the header and one chunk, then nothing: a client that
    // waited for more before handing anything on would run into the limit.
    Request req = request("POST", "/v1/chat/completions?stall=body");
    req.body = R"({"model":"m","stream":true})";
    auto [err, ex] = co_await client_.open(std::move(req), {TlsMode::live, 5s});
    CO_ASSERT(!err);
    EXPECT_EQ(ex.status(), 200u);
    EXPECT_EQ(ex.header()[http::field::content_type], "text/event-stream");
    std::string piece;
    while (piece.empty()) {
      Error e = co_await ex.readSome(piece);
      CO_ASSERT(!e);
    }
    EXPECT_TRUE(piece.starts_with("data: {")) << piece;
    EXPECT_TRUE(piece.ends_with("\n\n")) << piece;
    EXPECT_NE(piece.find("Hello from mock"), std::string::npos);
    EXPECT_FALSE(ex.done());
  });
}

TEST_F(HttpClientTest, StreamedBodyArrivesWholeAndInOrder) {
  run([&]() -> asio::awaitable<void> {
    Request req = request("POST", "/v1/chat/completions?chunks=3&chunk_delay_ms=20");
    req.headers.set(http::field::content_type, "application/json");
    req.body = R"({"model":"m","stream":true})";
    auto [err, ex] = co_await client_.open(std::move(req));
    CO_ASSERT(!err);
    std::string body;
    while (!ex.done()) {
      Error e = co_await ex.readSome(body);
      CO_ASSERT(!e);
    }
    const auto a = body.find("Hello from mock"), b = body.find(" tok1"), c = body.find(" tok2"),
               u = body.find("\"usage\""), d = body.find("data: [DONE]\n\n");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, u);
    EXPECT_LT(u, d);
    EXPECT_TRUE(body.ends_with("data: [DONE]\n\n"));
    EXPECT_EQ(body.find("\r\n"), std::string::npos) << "chunk framing leaked into the body";
    EXPECT_TRUE(ex.trailers().begin() == ex.trailers().end());
    EXPECT_EQ(client_.idleCount(), 1u);
  });
}

TEST_F(HttpClientTest, ReusesAConnectionOnlyAfterACompleteKeepAliveReply) {
  struct Case {
    const char* name;
    const char* first;
    bool readWhole;
    bool reused;
  };
  const Case cases[] = {
      {"complete reply", "/v1/models", true, true},
      {"complete chunked reply", "/v1/models?chunked=1", true, true},
      {"Connection: close", "/v1/models?close=1", true, false},
      {"abandoned mid-body", "/fixed/2000000", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(HttpClient::Limits{}, ProxyEnv{});
    run([&]() -> asio::awaitable<void> {
      std::string firstConn;
      {
        auto [err, ex] = co_await client.open(request("GET", c.first));
        CO_ASSERT(!err);
        firstConn = connectionOf(ex);
        std::string body;
        if (c.readWhole) {
          CO_ASSERT(!(co_await ex.readAll(body)));
        } else {
          CO_ASSERT(!(co_await ex.readSome(body)));
          CO_ASSERT(!ex.done());
        }
      }
      EXPECT_EQ(client.idleCount(), c.reused ? 1u : 0u);
      auto [err, ex] = co_await client.open(request("GET", "/v1/models"));
      CO_ASSERT(!err);
      EXPECT_EQ(connectionOf(ex) == firstConn, c.reused)
          << firstConn << " then " << connectionOf(ex);
    });
  }
}

TEST_F(HttpClientTest, BodilessRepliesAreDoneAtOnceAndKeepTheConnection) {
  run([&]() -> asio::awaitable<void> {
    auto [err, ex] = co_await client_.open(request("HEAD", "/v1/models"));
    CO_ASSERT(!err);
    EXPECT_EQ(ex.status(), 200u);
    EXPECT_NE(ex.header()[http::field::content_length], "0");  // length of the body a GET would get
    EXPECT_TRUE(ex.done());
    const std::string first = connectionOf(ex);
    auto r = co_await client_.fetch(request("GET", "/v1/models"));
    CO_ASSERT(!r.error);
    EXPECT_EQ(r.header["X-Mock-Connection"], first);
    EXPECT_NE(r.body.find("mock-model"), std::string::npos);
  });
}

TEST_F(HttpClientTest, AnIdleConnectionTheServerClosedIsNotReused) {
  run([&]() -> asio::awaitable<void> {
    // The mock closes a keep-alive connection 20 ms after its reply.
    auto first = co_await client_.fetch(request("GET", "/v1/models?idle_close_ms=20"));
    CO_ASSERT(!first.error);
    EXPECT_EQ(client_.idleCount(), 1u);
    co_await sleep(500ms);
    auto second = co_await client_.fetch(request("GET", "/v1/models"));
    CO_ASSERT(!second.error);
    EXPECT_EQ(second.status, 200u);
    EXPECT_NE(second.header["X-Mock-Connection"], first.header["X-Mock-Connection"]);
  });
}

TEST_F(HttpClientTest, APooledConnectionClosedOnReuseIsReplacedOnce) {
  run([&]() -> asio::awaitable<void> {
    // The mock drops the connection, unanswered, when the next request comes.
    auto first = co_await client_.fetch(request("GET", "/v1/models?drop_next=1"));
    CO_ASSERT(!first.error);
    EXPECT_EQ(client_.idleCount(), 1u);
    Request req = request("POST", "/x?echo=1");
    req.body = "payload";
    auto second = co_await client_.fetch(std::move(req));
    CO_ASSERT(!second.error);
    EXPECT_NE(second.header["X-Mock-Connection"], first.header["X-Mock-Connection"]);
    EXPECT_NE(second.body.find(R"("body":"payload")"), std::string::npos) << second.body;
  });
}

TEST_F(HttpClientTest, TheSentBodyIsHandedBackWithItsCapacity) {
  // The caller reuses the buffer: it comes back whether the exchange opened,
  // needed a second connection, or failed.
  uint16_t refused;
  {
    asio::ip::tcp::acceptor a(ioc_, {asio::ip::address_v4::loopback(), 0});
    refused = a.local_endpoint().port();
  }
  run([&]() -> asio::awaitable<void> {
    auto first = co_await client_.fetch(request("GET", "/v1/models?drop_next=1"));
    CO_ASSERT(!first.error);  // the next request on this pooled connection is dropped
    struct Case {
      const char* name;
      std::string url;
      bool opens;
    };
    const std::string mock = "http://127.0.0.1:" + std::to_string(plainMock->port());
    const Case cases[] = {
        {"retried on a new connection after the pooled one closed", mock + "/x?echo=1", true},
        {"opened", mock + "/x?echo=1", true},
        {"refused", "http://127.0.0.1:" + std::to_string(refused) + "/", false},
    };
    for (const auto& c : cases) {
      Request req;
      req.method = "POST";
      req.url = *parseUrl(c.url);
      req.body.reserve(256 * 1024);
      req.body = "payload";
      const char* mem = req.body.data();
      std::string back;
      auto [err, ex] = co_await client_.open(std::move(req), {.bodyBack = &back});
      EXPECT_EQ(!err, c.opens) << c.name << ": " << err.message;
      EXPECT_EQ(back.data(), mem) << c.name;
      EXPECT_EQ(back, "payload") << c.name;
      if (!err) {
        std::string body;
        CO_ASSERT(!co_await ex.readAll(body));
        EXPECT_NE(body.find(R"("body":"payload")"), std::string::npos) << c.name << ": " << body;
      }
    }
  });
}

TEST_F(HttpClientTest, TrailersOfAChunkedReplyAreKept) {
  run([&]() -> asio::awaitable<void> {
    auto [err, ex] = co_await client_.open(request("GET", "/v1/models?chunked=1&trailer=1"));
    CO_ASSERT(!err);
    EXPECT_EQ(ex.header()["X-Mock-Trailer"], "");
    std::string body;
    CO_ASSERT(!(co_await ex.readAll(body)));
    EXPECT_NE(body.find("mock-model"), std::string::npos);
    EXPECT_EQ(ex.trailers()["X-Mock-Trailer"], "done");
    EXPECT_EQ(ex.header()["X-Mock-Trailer"], "");
  });
}

TEST_F(HttpClientTest, IdleConnectionsAreClosedWhenTheyExpireWithoutFurtherUse) {
  HttpClient::Limits limits;
  limits.idleTimeout = 1s;
  HttpClient client(limits, ProxyEnv{});
  run([&]() -> asio::awaitable<void> {
    const int64_t before = co_await settledOpenConnections();
    auto r = co_await client.fetch(request("GET", "/v1/models"));
    CO_ASSERT(!r.error);
    EXPECT_EQ(client.idleCount(), 1u);
    co_await sleep(1500ms);  // no request in between: nothing else looks at the pool
    EXPECT_EQ(client.idleCount(), 0u);
    EXPECT_LE(co_await openConnectionsDownTo(before), before);
  });
}

// A body handed over piece by piece, as a client's upload arrives; fails at
// piece `failAt` when set.
class Pieces : public BodySource {
 public:
  Pieces(std::vector<std::string> pieces, size_t failAt = SIZE_MAX, bool sized = true)
      : pieces_(std::move(pieces)), failAt_(failAt), sized_(sized) {}
  std::optional<uint64_t> length() const override {
    if (!sized_) return std::nullopt;
    uint64_t n = 0;
    for (const auto& p : pieces_) n += p.size();
    return n;
  }
  asio::awaitable<Error> next(std::string& out) override {
    if (next_ == failAt_) co_return Error{asio::error::connection_reset, "client: gone"};
    out = pieces_[next_++];
    co_return Error{};
  }
  bool done() const override { return next_ == pieces_.size(); }
  size_t taken() const { return next_; }

 private:
  std::vector<std::string> pieces_;
  size_t failAt_;
  bool sized_;
  size_t next_ = 0;
};

TEST_F(HttpClientTest, StreamedRequestBodyGoesOutPieceByPieceWithItsFraming) {
  struct Case {
    bool sized;
    const char* field;  // the framing field the upstream must see
    const char* value;
  };
  for (const Case c :
       {Case{true, "Content-Length", "170001"}, Case{false, "Transfer-Encoding", "chunked"}}) {
    SCOPED_TRACE(c.field);
    run([&]() -> asio::awaitable<void> {
      Pieces src({std::string(70000, 'a'), "b", std::string(100000, 'c')}, SIZE_MAX, c.sized);
      Request req = request("PUT", "/x?echo=1");
      req.bodySource = &src;
      auto r = co_await client_.fetch(std::move(req));
      CO_ASSERT(!r.error);
      auto v = json::parse(r.body);
      CO_ASSERT(v && v->isObject());
      EXPECT_EQ(v->find("body")->str(), std::string(70000, 'a') + "b" + std::string(100000, 'c'));
      std::map<std::string, std::string> framing;
      for (const auto& h : v->find("headers")->arr())
        if (h.arr()[0].str() == "Content-Length" || h.arr()[0].str() == "Transfer-Encoding")
          framing[h.arr()[0].str()] = h.arr()[1].str();
      EXPECT_EQ(framing, (std::map<std::string, std::string>{{c.field, c.value}}));
      // The connection goes back to the pool: the request ended where the upstream saw it end.
      EXPECT_EQ(client_.idleCount(), 1u);
    });
  }
}

TEST_F(HttpClientTest, StreamedRequestIsRetriedOnlyWhileAllItsBodyTakenIsKept) {
  run([&]() -> asio::awaitable<void> {
    // Nothing taken yet (an empty body): a pooled connection dropped on reuse is
    // replaced as for any request.
    auto first = co_await client_.fetch(request("GET", "/v1/models?drop_next=1"));
    CO_ASSERT(!first.error);
    Pieces none({});
    Request empty = request("POST", "/x?echo=1");
    empty.bodySource = &none;
    auto second = co_await client_.fetch(std::move(empty));
    EXPECT_FALSE(second.error) << second.error.message;

    // A few bytes taken are kept: they go again on a new connection.
    auto third = co_await client_.fetch(request("GET", "/v1/models?drop_next=1"));
    CO_ASSERT(!third.error);
    Pieces some({"pay", "load"});
    Request req = request("POST", "/x?echo=1");
    req.bodySource = &some;
    auto fourth = co_await client_.fetch(std::move(req));
    EXPECT_FALSE(fourth.error) << fourth.error.message;
    CO_ASSERT(!fourth.error);
    auto echo = json::parse(fourth.body);
    CO_ASSERT(echo && echo->isObject());
    EXPECT_EQ(echo->find("body")->str(), "payload");

    // More than one read's worth cannot be had again: the failure is the caller's.
    auto fifth = co_await client_.fetch(request("GET", "/v1/models?drop_next=1"));
    CO_ASSERT(!fifth.error);
    Pieces large({std::string(70000, 'a'), "b"});
    Request big = request("POST", "/x?echo=1");
    big.bodySource = &large;
    auto sixth = co_await client_.fetch(std::move(big));
    EXPECT_TRUE(sixth.error);
  });
}

TEST_F(HttpClientTest, AFailingBodySourceEndsTheCallAndItsConnection) {
  run([&]() -> asio::awaitable<void> {
    const int64_t before = co_await settledOpenConnections();
    Pieces src({std::string(1000, 'a'), std::string(1000, 'b'), "c"}, 2);
    Request req = request("POST", "/x?echo=1");
    req.bodySource = &src;
    auto r = co_await client_.fetch(std::move(req));
    EXPECT_EQ(r.error.message, "client: gone");
    EXPECT_EQ(client_.idleCount(), 0u);
    EXPECT_LE(co_await openConnectionsDownTo(before), before) << "the half-sent call stayed open";
  });
}

TEST_F(HttpClientTest, SendsTheRequestAsGiven) {
  run([&]() -> asio::awaitable<void> {
    Request req = request("PATCH", "/a/b%20c?x=1&echo=1&y=%2F");
    req.headers.set("X-Custom", "one");
    req.headers.insert("X-Custom", "two");
    req.headers.set(http::field::transfer_encoding, "chunked");  // replaced: the body goes whole
    req.body = std::string("bin\0ary", 7);
    auto r = co_await client_.fetch(std::move(req));
    CO_ASSERT(!r.error);
    auto v = json::parse(r.body);
    CO_ASSERT(v && v->isObject());
    EXPECT_EQ(v->find("method")->str(), "PATCH");
    EXPECT_EQ(v->find("target")->str(), "/a/b%20c?x=1&echo=1&y=%2F");
    EXPECT_EQ(v->find("body")->str(), std::string("bin\0ary", 7));
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : v->find("headers")->arr())
      headers.emplace_back(h.arr()[0].str(), h.arr()[1].str());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "127.0.0.1:" + std::to_string(plainMock->port())},
        {"X-Custom", "one"},
        {"X-Custom", "two"},
        {"Content-Length", "7"},
    };
    EXPECT_EQ(headers, want);
  });
}

TEST_F(HttpClientTest, EmptyPostCarriesAZeroLengthAndAGivenHostIsKept) {
  run([&]() -> asio::awaitable<void> {
    Request req = request("POST", "/x?echo=1");
    req.headers.set(http::field::host, "upstream.example:1234");
    auto r = co_await client_.fetch(std::move(req));
    CO_ASSERT(!r.error);
    EXPECT_NE(r.body.find(R"(["Host","upstream.example:1234"])"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(["Content-Length","0"])"), std::string::npos) << r.body;
  });
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  struct Case {
    const char* name;
    const char* path;
    bool openFails;  // else the body read fails
  };
  const Case cases[] = {
      {"slow header", "/v1/models?delay_ms=3000", true},
      {"stalled body", "/v1/chat/completions?stall=body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      Request req = request("POST", c.path);
      req.body = R"({"stream":true})";
      Options opt;
      opt.timeout = 600ms;
      auto [err, ex] = co_await client_.open(std::move(req), opt);
      Error e = err;
      if (!c.openFails) {
        CO_ASSERT(!err);
        std::string body;
        e = co_await ex.readAll(body);
        EXPECT_NE(body.find("Hello from mock"), std::string::npos);
      }
      EXPECT_EQ(e.code, asio::error::timed_out);
      EXPECT_EQ(e.message, "request to 127.0.0.1:" + std::to_string(plainMock->port()) +
                               " timed out after 600ms");
      EXPECT_EQ(client_.idleCount(), 0u);
    });
  }
}

TEST_F(HttpClientTest, AnUnexpiredTimeLimitDoesNotCloseThePooledConnectionLater) {
  run([&]() -> asio::awaitable<void> {
    Options opt;
    opt.timeout = 500ms;
    auto first = co_await client_.fetch(request("GET", "/v1/models"), opt);
    CO_ASSERT(!first.error);
    co_await sleep(700ms);
    auto second = co_await client_.fetch(request("GET", "/v1/models"));
    CO_ASSERT(!second.error);
    EXPECT_EQ(second.header["X-Mock-Connection"], first.header["X-Mock-Connection"]);
  });
}

TEST_F(HttpClientTest, RefusedPortIsAnErrorValue) {
  // A port that was free a moment ago: bound, then released.
  uint16_t port;
  {
    asio::ip::tcp::acceptor a(ioc_, {asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  run([&]() -> asio::awaitable<void> {
    Request req;
    req.method = "GET";
    req.url = *parseUrl("http://127.0.0.1:" + std::to_string(port) + "/");
    auto [err, ex] = co_await client_.open(std::move(req));
    EXPECT_EQ(err.code, asio::error::connection_refused);
    EXPECT_EQ(err.message,
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
    EXPECT_FALSE(ex);
  });
}

TEST_F(HttpClientTest, ResetMidReplyIsAReadError) {
  run([&]() -> asio::awaitable<void> {
    Request req = request("POST", "/v1/chat/completions?reset_after=1&chunks=3");
    req.body = R"({"stream":true})";
    auto [err, ex] = co_await client_.open(std::move(req));
    CO_ASSERT(!err);
    std::string body;
    Error e = co_await ex.readAll(body);
    EXPECT_NE(body.find("Hello from mock"), std::string::npos);
    EXPECT_EQ(e.code, asio::error::connection_reset);
    EXPECT_EQ(e.message,
              "read 127.0.0.1:" + std::to_string(plainMock->port()) + ": Connection reset by peer");
    EXPECT_TRUE(ex.done());
    EXPECT_EQ(client_.idleCount(), 0u);
  });
}

TEST_F(HttpClientTest, AbandoningAnExchangeClosesTheUpstreamConnection) {
  for (bool viaCancel : {true, false}) {
    SCOPED_TRACE(viaCancel ? "cancel() while a read waits" : "exchange dropped");
    run([&]() -> asio::awaitable<void> {
      const int64_t before = co_await settledOpenConnections();
      Request req = request("POST", "/v1/chat/completions?stall=body");
      req.body = R"({"stream":true})";
      auto [err, ex] = co_await client_.open(std::move(req));
      CO_ASSERT(!err);
      std::string body;
      CO_ASSERT(!(co_await ex.readSome(body)));
      if (viaCancel) {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        t.async_wait([&](auto) { ex.cancel(); });
        Error e = co_await ex.readSome(body);
        EXPECT_EQ(e.code, asio::error::operation_aborted);
        EXPECT_EQ(e.message,
                  "request to 127.0.0.1:" + std::to_string(plainMock->port()) + " cancelled");
        EXPECT_TRUE(ex.done());
      } else {
        ex = Exchange();
      }
      EXPECT_LE(co_await openConnectionsDownTo(before), before);
      EXPECT_EQ(client_.idleCount(), 0u);
    });
  }
}

TEST_F(HttpClientTest, ACancelSignalAbortsEveryStage) {
  struct Case {
    const char* name;
    const char* path;
    bool openFails;  // cancelled while waiting for the header, else while reading the body
  };
  const Case cases[] = {
      {"waiting for the header", "/v1/chat/completions?stall=headers", true},
      {"reading the body", "/v1/chat/completions?stall=body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      const int64_t before = co_await settledOpenConnections();
      asio::cancellation_signal signal;
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      t.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
      Request req = request("POST", c.path);
      req.body = R"({"stream":true})";
      Options opt;
      opt.cancel = signal.slot();
      auto [err, ex] = co_await client_.open(std::move(req), opt);
      Error e = err;
      if (!c.openFails) {
        CO_ASSERT(!err);
        std::string body;
        e = co_await ex.readAll(body);
      }
      EXPECT_EQ(e.code, asio::error::operation_aborted);
      EXPECT_EQ(e.message,
                "request to 127.0.0.1:" + std::to_string(plainMock->port()) + " cancelled");
      EXPECT_LE(co_await openConnectionsDownTo(before), before);
    });
  }
}

TEST_F(HttpClientTest, TlsVerificationFollowsTheMode) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(tlsMock->port());
  run([&]() -> asio::awaitable<void> {
    auto ok = co_await client_.fetch(request("GET", "/v1/models", true), {TlsMode::insecure, 0ms});
    CO_ASSERT(!ok.error);
    EXPECT_EQ(ok.status, 200u);
    EXPECT_NE(ok.body.find("mock-model"), std::string::npos);
    EXPECT_EQ(client_.idleCount(), 1u);
    // The pooled insecure connection must not serve a verifying request.
    auto bad = co_await client_.fetch(request("GET", "/v1/models", true), {TlsMode::verify, 0ms});
    EXPECT_TRUE(bad.error);
    EXPECT_EQ(bad.error.message,
              "tls: failed to verify certificate of " + hostPort + ": self-signed certificate");
    // Over TLS too, a complete reply leaves the connection reusable.
    auto again =
        co_await client_.fetch(request("GET", "/v1/models", true), {TlsMode::insecure, 0ms});
    CO_ASSERT(!again.error);
    EXPECT_EQ(again.header["X-Mock-Connection"], ok.header["X-Mock-Connection"]);
  });
}

TEST_F(HttpClientTest, TlsSwitchReadsTheLiveFlagAtEachOpen) {
  Config insecure;
  insecure.insecureTLS = true;
  Apply(insecure);
  EXPECT_FALSE(tlsSwitch());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await client_.fetch(request("GET", "/v1/models", true));
    EXPECT_FALSE(r.error) << r.error.message;
  });
  Apply(Config{});
  EXPECT_TRUE(tlsSwitch());
  run([&]() -> asio::awaitable<void> {
    auto r = co_await client_.fetch(request("GET", "/v1/models", true));
    EXPECT_NE(r.error.message.find("self-signed certificate"), std::string::npos)
        << r.error.message;
  });
}

TEST_F(HttpClientTest, PlainHttpGoesThroughTheEnvironmentProxyInAbsoluteForm) {
  ProxyEnv env;
  env.httpProxy = "http://agent:s%3Acret@127.0.0.1:" + std::to_string(plainMock->port());
  HttpClient client(HttpClient::Limits{}, env);
  run([&]() -> asio::awaitable<void> {
    Request req;
    req.method = "GET";
    // Never resolved nor contacted: the (loopback) proxy receives the request.
    req.url = *parseUrl("http://upstream.invalid:8080/v1/models?echo=1");
    auto r = co_await client.fetch(std::move(req));
    CO_ASSERT(!r.error);
    EXPECT_NE(r.body.find(R"("target":"http://upstream.invalid:8080/v1/models?echo=1")"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"(["Host","upstream.invalid:8080"])"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(["Proxy-Authorization","Basic YWdlbnQ6czpjcmV0"])"), std::string::npos)
        << r.body;
  });
}

// A one-connection HTTP proxy on loopback that answers CONNECT with the given
// status line and, on 200, splices the tunnel to the TLS mock.
asio::awaitable<void> fakeConnectProxy(asio::ip::tcp::acceptor& acceptor, std::string statusLine,
                                       int targetPort, std::string& head) {
  auto [aec, client] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::string buf;
  while (buf.find("\r\n\r\n") == std::string::npos) {
    char tmp[512];
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buf.append(tmp, n);
  }
  head = buf;
  const std::string reply = statusLine + "\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (!statusLine.starts_with("HTTP/1.1 200")) co_return;
  asio::ip::tcp::socket upstream(client.get_executor());
  asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(),
                                 static_cast<uint16_t>(targetPort));
  auto [cec] = co_await upstream.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto pipe = [](asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) -> asio::awaitable<void> {
    char tmp[16384];
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] =
          co_await asio::async_write(to, asio::buffer(tmp, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignore;
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignore);
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (pipe(upstream, client) && pipe(client, upstream));
}

TEST_F(HttpClientTest, HttpsGoesThroughTheEnvironmentProxyWithConnect) {
  struct Case {
    const char* name;
    const char* statusLine;
    const char* wantError;  // "" = success
  };
  const Case cases[] = {
      {"tunnel", "HTTP/1.1 200 Connection established", ""},
      {"refused", "HTTP/1.1 407 Proxy Authentication Required",
       "proxyconnect upstream.invalid:443 via 127.0.0.1:{}: 407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::address_v4::loopback(), 0});
    const std::string proxyPort = std::to_string(acceptor.local_endpoint().port());
    ProxyEnv env;
    env.httpsProxy = "127.0.0.1:" + proxyPort;
    env.httpsProxy = "http://agent:hunter2@" + env.httpsProxy;
    HttpClient client(HttpClient::Limits{}, env);
    std::string head;
    asio::co_spawn(ioc_, fakeConnectProxy(acceptor, c.statusLine, tlsMock->port(), head),
                   asio::detached);
    run([&]() -> asio::awaitable<void> {
      Request req;
      req.method = "GET";
      req.url = *parseUrl("https://upstream.invalid/v1/models");
      auto r = co_await client.fetch(std::move(req), {TlsMode::insecure, 10s});
      if (*c.wantError) {
        std::string want = c.wantError;
        want.replace(want.find("{}"), 2, proxyPort);
        EXPECT_EQ(r.error.message, want);
        EXPECT_EQ(r.error.message.find("hunter2"), std::string::npos);
      } else {
        CO_ASSERT(!r.error);
        EXPECT_EQ(r.status, 200u);
        EXPECT_NE(r.body.find("mock-model"), std::string::npos);
      }
      client.closeIdle();
    });
    EXPECT_EQ(head,
              "CONNECT upstream.invalid:443 HTTP/1.1\r\nHost: upstream.invalid:443\r\n"
              "Proxy-Authorization: Basic YWdlbnQ6aHVudGVyMg==\r\n\r\n");
  }
}

TEST(HttpClientPool, ConnectionsMoveBetweenStrandsOfAMultiThreadedContext) {
  MockUpstream mock({.threads = 1});
  HttpClient client(HttpClient::Limits{}, ProxyEnv{});
  asio::io_context ioc(2);
  std::atomic<int> ok{0};
  constexpr int tasks = 8, rounds = 25;
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            Request req;
            req.method = i % 2 ? "GET" : "POST";
            req.url = *parseUrl("http://127.0.0.1:" + std::to_string(mock.port()) +
                                (i % 2 ? "/fixed/3000" : "/v1/chat/completions"));
            req.body = i % 2 ? "" : R"({"stream":true,"model":"t)" + std::to_string(t) + "\"}";
            auto [err, ex] = co_await client.open(std::move(req));
            if (err) continue;
            std::string body;
            if (!(co_await ex.readAll(body)) &&
                (i % 2 ? body.size() == 3000 : body.ends_with("[DONE]\n\n")))
              ++ok;
          }
        },
        asio::detached);
  }
  std::thread other([&] { ioc.run(); });
  ioc.run();
  other.join();
  EXPECT_EQ(ok.load(), tasks * rounds);
  EXPECT_LE(client.idleCount(), static_cast<size_t>(tasks));
}

TEST(HttpClientPool, IdleConnectionsOfAFinishedIoContextAreDropped) {
  MockUpstream mock({.threads = 1});
  HttpClient client(HttpClient::Limits{}, ProxyEnv{});
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          Request req;
          req.method = "GET";
          req.url = *parseUrl("http://127.0.0.1:" + std::to_string(mock.port()) + "/v1/models");
          auto r = co_await client.fetch(std::move(req));
          EXPECT_FALSE(r.error) << r.error.message;
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(client.idleCount(), 1u);
  }
  EXPECT_EQ(client.idleCount(), 0u);  // and destroying the client later is safe
}

TEST(HttpClientPool, KeepsAtMostTheIdleLimit) {
  MockUpstream mock({.threads = 1});
  HttpClient::Limits limits;
  limits.maxIdle = 2;
  HttpClient client(limits, ProxyEnv{});
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Three exchanges open at once need three connections; only two stay.
        std::vector<Exchange> open;
        for (int i = 0; i < 3; ++i) {
          Request req;
          req.method = "GET";
          req.url = *parseUrl("http://127.0.0.1:" + std::to_string(mock.port()) + "/v1/models");
          auto [err, ex] = co_await client.open(std::move(req));
          EXPECT_FALSE(err) << err.message;
          open.push_back(std::move(ex));
        }
        for (auto& ex : open) {
          std::string body;
          EXPECT_FALSE(co_await ex.readAll(body));
        }
        EXPECT_EQ(client.idleCount(), 2u);
      },
      asio::detached);
  ioc.run();
}

// Idle connections are pooled per io_context: reused on their own, never on
// another, and the limit counts every pool.
TEST(HttpClientPool, PoolsPerIoContextShareTheIdleLimit) {
  MockUpstream mock({.threads = 1});
  HttpClient::Limits limits;
  limits.maxIdle = 1;
  HttpClient client(limits, ProxyEnv{});
  auto connectionOn = [&](asio::io_context& ioc) {
    std::string conn;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          Request req;
          req.method = "GET";
          req.url = *parseUrl("http://127.0.0.1:" + std::to_string(mock.port()) + "/v1/models");
          auto r = co_await client.fetch(std::move(req));
          EXPECT_FALSE(r.error) << r.error.message;
          conn = std::string(r.header["X-Mock-Connection"]);
        },
        asio::detached);
    ioc.run();
    ioc.restart();
    return conn;
  };
  asio::io_context a, b;
  const std::string first = connectionOn(a);
  EXPECT_EQ(connectionOn(a), first) << "not reused on its own io_context";
  EXPECT_EQ(client.idleCount(), 1u);
  EXPECT_NE(connectionOn(b), first) << "reused on another io_context";
  EXPECT_EQ(client.idleCount(), 1u) << "the limit counts every pool";
  EXPECT_EQ(connectionOn(a), first) << "the pool that was full kept its connection";
}

}  // namespace
}  // namespace kevo::net
