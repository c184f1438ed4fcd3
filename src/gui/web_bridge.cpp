/*
 * Carries page calls and events between browsers and the program over loopback HTTP. start binds
 * the listener and runs one loop thread; acceptLoop passes each socket to admit, which spawns
 * serve, and serve lets route decide between a ready reply, a page call and an event stream. Calls
 * go to a small thread pool and resume on the loop, while events may be emitted on other threads
 * and are posted to it. The connection list and the stopping flag therefore need no lock. stop
 * closes everything from inside the loop and then joins the threads.
 */
#include "gui/web_bridge.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/refusal_log.h"

namespace kevo::gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Blank text becomes an empty argument array; anything else that is not a JSON array is refused
// before the app sees it. mu_ is not held, and WebBridge calls this from several threads, so calls
// into the app can overlap.
PageBridge::Answer PageBridge::call(std::string_view method, std::string_view argsJson) {
  json::Value args = json::Value::array();
  if (argsJson.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto parsed = json::parse(argsJson);
    if (!parsed || !parsed->isArray()) return {false, {}, "arguments must be a JSON array"};
    args = std::move(*parsed);
  }
  CallResult r = app_.call(method, args);
  if (r.failed) return {false, {}, r.error};
  return {true, json::writeCompact(r.value), {}};
}

int PageBridge::subscribe(Listener l) {
  std::lock_guard lk(mu_);
  listeners_.emplace(++next_, std::move(l));
  return next_;
}

void PageBridge::unsubscribe(int id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

// Calls copies of the listeners with mu_ released, so a listener may itself subscribe or
// unsubscribe without locking the mutex twice. The price is that a listener can still be called
// just after unsubscribe has returned; what it captures must allow for that, as the weak pointer
// in sendEvents does.
void PageBridge::emit(const std::string& event, const std::string& dataJson) {
  std::vector<Listener> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, l] : listeners_) all.push_back(l);
  }
  for (auto& l : all) l(event, dataJson);
}

std::string randomToken() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, or fail when a signal interrupts it, so the
  // loop goes on from got until all 16 are there.
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The host is compared without regard to case and the port is required: with port 8080,
// "LocalHost:8080" passes, while "localhost" and "localhost:80" do not.
bool hostAllowed(std::string_view host, uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "127.0.0.1" + p || lower == "localhost" + p;
}

bool ownOrigin(std::string_view origin, uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

bool tokenMatches(std::string_view presented, std::string_view token) {
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must be equal first. An
  // empty token matches nothing, not even an empty presented one.
  if (token.empty() || presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

namespace {

constexpr uint32_t kBodyLimit = 1 << 20;

// Why a panel call was refused, for the log: the token itself never goes there.
std::string_view refusedToken(std::string_view presented) {
  return presented.empty() ? "403, no panel token" : "403, the panel token does not match";
}
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// A client that goes quiet (or stops reading) is dropped rather than holding a slot.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Events queued for a reader that is behind; the oldest go first.
constexpr size_t kQueuedEvents = 64;
// Page calls block for up to their network limits (a minute for a test
// message), so they run on these threads, never on the loop.
constexpr unsigned kCallThreads = 4;
// A failed accept (out of descriptors, say) is tried again after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Makes an awaited operation return its error code along with its result. Plain use_awaitable
// would throw instead, and a timeout or a closed socket, both ordinary here, would leave the
// coroutine as an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 21\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n\r\n"
    "too many connections\n";

// The value of one query parameter (no percent-decoding: tokens are hex).
std::string queryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    // Takes one pair at a time: "a=1&token=ff" gives "a=1", loses 4 characters, and then gives
    // "token=ff". A pair without "=" is passed over, and the first match wins.
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

bool validMethodName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A connection turned away: the 503 goes out without waiting (a new socket's
// send buffer holds it), and request bytes already here are read away, so
// that the close does not reset the reply before the browser reads it.
void turnAway(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  sock.send(asio::buffer(kTooMany), 0, ec);
  char scratch[4096];
  // At most 16 reads of 4096 bytes, 64 KiB in all, so a client that keeps sending cannot hold up
  // the loop. The socket is non-blocking, so the first read that finds nothing sets ec and ends
  // this.
  for (int i = 0; i < 16; ++i) {
    sock.receive(asio::buffer(scratch), 0, ec);
    if (ec) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

struct WebBridge::Impl {
  // An event stream's queue; it lives on the loop, and listeners on other
  // threads reach it by posting there.
  struct EventFeed {
    explicit EventFeed(asio::any_io_executor ex) : wake(std::move(ex)) {}
    std::deque<std::string> items;
    asio::steady_timer wake;  // cancelled when an event arrives
  };

  struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    // In a call or an event stream; otherwise waiting for a request, and the
    // first to go when the cap is reached.
    bool busy = false;
    Clock::time_point idleSince = Clock::now();
    std::weak_ptr<EventFeed> feed;

    void close() {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
      // An event stream waiting for its next event has no socket operation for the close to
      // cancel, so its timer has to be woken as well.
      if (auto f = feed.lock()) f->wake.cancel();
    }
  };

  // What a request asks for, decided before anything slow runs.
  struct Routed {
    enum class Kind { Reply, Events, Call } kind = Kind::Reply;
    http::response<http::string_body> res;
    std::string method;  // for Kind::Call
  };

  PageBridge& page;
  std::string html;
  std::string token;
  uint16_t port = 0;
  // Declared before the acceptor and conns, so it is destroyed after the sockets that use it. The
  // hint 1 says that a single thread runs it; posting from other threads is still allowed.
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  asio::thread_pool calls{kCallThreads};
  std::thread loop;

  // Touched on the loop thread only.
  bool stopping = false;
  std::vector<std::shared_ptr<Conn>> conns;

  Impl(PageBridge& p, std::string h) : page(p), html(std::move(h)) {}

  void runLoop();
  asio::awaitable<void> acceptLoop();
  void admit(tcp::socket sock);
  bool evictIdlest();
  void forget(const std::shared_ptr<Conn>& c);
  void shutdown();
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  asio::awaitable<void> sendEvents(std::shared_ptr<Conn> c);
  // Runs on the call threads.
  asio::awaitable<PageBridge::Answer> callPage(std::string method, std::string args);
  Routed route(const http::request<http::string_body>& req, std::string_view peer);
  http::response<http::string_body> reply(const http::request<http::string_body>& req,
                                          http::status st, std::string_view type, std::string body);
};

WebBridge::WebBridge(PageBridge& page, std::string_view html)
    : impl_(std::make_shared<Impl>(page, std::string(html))), token_(randomToken()) {
  impl_->token = token_;
}

WebBridge::~WebBridge() {
  stop();
}

std::string WebBridge::url() const {
  // A browser does not send the part after # to a server, so opening this address leaves the token
  // out of the request line.
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

std::string WebBridge::start(uint16_t port) {
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  acc.open(tcp::v4(), ec);
  if (ec) return "panel: socket: " + ec.message();
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(tcp::endpoint(loopback, port), ec);
  if (ec && port != 0) {
    log::printf("control panel: port {} is taken ({}); using a free one", port, ec.message());
    ec.clear();
    acc.bind(tcp::endpoint(loopback, 0), ec);
  }
  if (ec) return "panel: bind 127.0.0.1: " + ec.message();
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "panel: listen: " + ec.message();
  // With port 0 the real number is known only now. route compares Host and Origin with it, so it
  // must be set before the loop thread starts.
  port_ = impl_->port = acc.local_endpoint().port();
  auto& s = *impl_;
  asio::co_spawn(s.ctx, s.acceptLoop(), [](std::exception_ptr e) {
    if (e) log::printf("control panel: accepting ended: {}", exceptionText(e));
  });
  s.loop = std::thread([&s] { s.runLoop(); });
  return {};
}

void WebBridge::stop() {
  auto& s = *impl_;
  // Not joinable means never started or already stopped, so a second call, such as the
  // destructor's after an explicit stop, does nothing.
  if (!s.loop.joinable()) return;
  asio::post(s.ctx, [&s] { s.shutdown(); });
  // The loop ends once every connection has; a call still running is waited for.
  s.loop.join();
  s.calls.join();
}

// run returns normally once no work is left, which ends the thread. An exception from a handler
// comes out of run with the other work still queued, and run may then be called again without a
// restart.
void WebBridge::Impl::runLoop() {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      log::printf("control panel: {}", e.what());
    } catch (...) {
      log::line("control panel: unknown exception");
    }
  }
}

void WebBridge::Impl::shutdown() {
  stopping = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  // close only cancels what is pending; the coroutines finish later and are taken out of conns
  // then, so the list does not change during this loop.
  for (auto& c : conns) c->close();
}

asio::awaitable<void> WebBridge::Impl::acceptLoop() {
  asio::steady_timer pause(ctx);
  bool failing = false;
  while (!stopping) {
    auto [ec, sock] = co_await acceptor.async_accept(tuple);
    // Closing the acceptor ends the wait with an error; testing stopping first keeps that from
    // being logged and retried.
    if (stopping) break;
    if (ec) {
      // Once per run of failures: out of descriptors, accept fails at every try.
      if (!failing) log::printf("control panel: accept failed ({}); trying again", ec.message());
      failing = true;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(tuple);
      continue;
    }
    if (failing) log::line("control panel: accepting again");
    failing = false;
    try {
      admit(std::move(sock));
    } catch (const std::exception& e) {
      log::printf("control panel: connection dropped: {}", e.what());
    }
  }
}

void WebBridge::Impl::admit(tcp::socket sock) {
  if (conns.size() >= WebBridge::kMaxConnections && !evictIdlest()) {
    turnAway(sock);
    return;
  }
  auto c = std::make_shared<Conn>(std::move(sock));
  conns.push_back(c);
  // Runs however serve ends, by return or by exception. For an evicted connection forget finds
  // nothing left to erase.
  asio::co_spawn(ctx, serve(c), [this, c](std::exception_ptr e) {
    if (e) log::printf("control panel: connection ended: {}", exceptionText(e));
    c->close();
    forget(c);
  });
}

bool WebBridge::Impl::evictIdlest() {
  std::shared_ptr<Conn> idlest;
  for (auto& c : conns)
    if (!c->busy && (!idlest || c->idleSince < idlest->idleSince)) idlest = c;
  if (!idlest) return false;
  // The pending read fails and serve ends a little later, but the entry goes now, so that admit
  // has the free place at once.
  idlest->close();
  forget(idlest);
  return true;
}

void WebBridge::Impl::forget(const std::shared_ptr<Conn>& c) {
  std::erase(conns, c);
}

asio::awaitable<void> WebBridge::Impl::serve(std::shared_ptr<Conn> c) {
  // Lives across requests: a read may take in the first bytes of the next request, and they must
  // be there for the next parser.
  beast::flat_buffer buf;
  std::string peer;
  {
    boost::system::error_code ec;
    const auto remote = c->stream.socket().remote_endpoint(ec);
    if (!ec) peer = remote.address().to_string();
  }
  for (;;) {
    c->busy = false;
    c->idleSince = Clock::now();
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(16 * 1024);
    c->stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read(c->stream, buf, parser, tuple);
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::connection, "close");
        res.prepare_payload();
        co_await http::async_write(c->stream, res, tuple);
      }
      co_return;
    }
    // Set before route and any further wait, so that evictIdlest cannot close a connection whose
    // answer is still being made.
    c->busy = true;
    auto& req = parser.get();
    Routed r = route(req, peer);
    if (r.kind == Routed::Kind::Events) {
      co_await sendEvents(c);
      co_return;
    }
    if (r.kind == Routed::Kind::Call) {
      // serve is suspended while a pool thread runs the call, then resumes on the loop. Only the
      // body is moved out of req; its version and keep-alive flag are still read below.
      const PageBridge::Answer a = co_await asio::co_spawn(
          calls, callPage(std::move(r.method), std::move(req.body())), asio::use_awaitable);
      if (stopping) co_return;
      if (a.ok) {
        r.res = reply(req, http::status::ok, "application/json", a.json);
      } else {
        json::Value err(json::Object{{"error", a.error}});
        r.res = reply(req, http::status::internal_server_error, "application/json",
                      json::writeCompact(err));
      }
    }
    r.res.keep_alive(req.keep_alive());
    r.res.prepare_payload();
    c->stream.expires_after(kIdleTimeout);
    auto [wec, wn] = co_await http::async_write(c->stream, r.res, tuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<PageBridge::Answer> WebBridge::Impl::callPage(std::string method,
                                                              std::string args) {
  co_return page.call(method, args);
}

http::response<http::string_body> WebBridge::Impl::reply(
    const http::request<http::string_body>& req, http::status st, std::string_view type,
    std::string body) {
  http::response<http::string_body> res{st, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// Checks Host first for every path, then the token for paths under /api/, and only then the HTTP
// method, so a caller with a wrong token gets 403 whatever method it used. The page itself is
// served without a token. Nothing here waits: a call or an event stream is only named in the
// result, and serve carries it out.
WebBridge::Impl::Routed WebBridge::Impl::route(const http::request<http::string_body>& req,
                                               std::string_view peer) {
  const auto answer = [&](http::status st, std::string_view type, std::string body) {
    return Routed{Routed::Kind::Reply, reply(req, st, type, std::move(body)), {}};
  };
  const auto forbidden = [&](std::string_view reason) {
    logRefused("panel", peer, reason);
    return answer(http::status::forbidden, "application/json", R"({"error":"forbidden"})");
  };

  if (!hostAllowed(req[http::field::host], port)) return forbidden("403, Host not allowed");
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));

  if (path == "/" || path == "/index.html") {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return answer(http::status::method_not_allowed, "text/plain", "method not allowed\n");
    auto r = answer(http::status::ok, "text/html; charset=utf-8", html);
    // The page needs nothing from any other place; framing it is refused.
    r.res.set("Content-Security-Policy",
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "img-src data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
              "form-action 'none'");
    r.res.set("X-Frame-Options", "DENY");
    r.res.set("Referrer-Policy", "no-referrer");
    return r;
  }
  if (!path.starts_with("/api/"))
    return answer(http::status::not_found, "text/plain", "not found\n");

  if (path == "/api/events") {
    std::string presented = queryParam(target, "token");
    if (presented.empty()) presented = std::string(req["X-KEVO-Panel-Token"]);
    if (!tokenMatches(presented, token)) return forbidden(refusedToken(presented));
    if (req.method() != http::verb::get)
      return answer(http::status::method_not_allowed, "application/json",
                    R"({"error":"method not allowed"})");
    return Routed{Routed::Kind::Events, {}, {}};
  }
  if (!tokenMatches(req["X-KEVO-Panel-Token"], token))
    return forbidden(refusedToken(req["X-KEVO-Panel-Token"]));
  if (req.method() != http::verb::post)
    return answer(http::status::method_not_allowed, "application/json",
                  R"({"error":"method not allowed"})");
  if (auto origin = req[http::field::origin]; !origin.empty() && !ownOrigin(origin, port))
    return forbidden("403, request from another origin");
  const std::string_view method = path.substr(5);
  if (!validMethodName(method))
    return answer(http::status::not_found, "application/json", R"({"error":"unknown method"})");
  return Routed{Routed::Kind::Call, {}, std::string(method)};
}

asio::awaitable<void> WebBridge::Impl::sendEvents(std::shared_ptr<Conn> c) {
  auto feed = std::make_shared<EventFeed>(ctx.get_executor());
  c->feed = feed;
  // Holds the feed weakly, since the listener runs on the emitter's thread and may outlast the
  // stream. It only builds the text there; the queue is touched in the posted step, on the loop,
  // where the feed is looked up again because the stream may have ended meanwhile.
  const int id = page.subscribe(
      [weak = std::weak_ptr<EventFeed>(feed)](const std::string& event, const std::string& data) {
        auto f = weak.lock();
        if (!f) return;
        // A blank line ends the event, and data has to be a single line, as a line break would end
        // the field. An event without a datum carries null.
        std::string msg = "event: " + event + "\ndata: " + (data.empty() ? "null" : data) + "\n\n";
        asio::post(f->wake.get_executor(), [weak, msg = std::move(msg)]() mutable {
          auto f = weak.lock();
          if (!f) return;
          if (f->items.size() >= kQueuedEvents)
            f->items.pop_front();  // a stalled reader loses old stats
          f->items.push_back(std::move(msg));
          f->wake.cancel();
        });
      });
  // A destructor does this so that it happens on each way out of the coroutine, an exception
  // included.
  struct Unsubscribe {
    PageBridge& page;
    int id;
    ~Unsubscribe() { page.unsubscribe(id); }
  } unsubscribe{page, id};

  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n\r\n"
      ": connected\n\n";
  for (;;) {
    // A reader that stops reading is dropped after the idle limit.
    c->stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(out), tuple);
    if (ec || stopping) co_return;
    out.clear();
    // An event that comes in during the write finds no timer wait to cancel but stays in items,
    // and this test then skips the wait. Nothing can slip in between the test and the wait, as
    // both run on the loop without a suspension.
    if (feed->items.empty()) {
      c->stream.expires_never();
      feed->wake.expires_after(kKeepAliveComment);
      // Ends after 15 s, or sooner when an event or close cancels the timer. The result is not
      // looked at: stopping and the queue tell what happened.
      co_await feed->wake.async_wait(tuple);
      if (stopping) co_return;
    }
    while (!feed->items.empty()) {
      out += feed->items.front();
      feed->items.pop_front();
    }
    // EventSource ignores lines that start with a colon. No read is pending on the stream, so it
    // takes a write to find out that the client has gone.
    if (out.empty()) out = ": keep-alive\n\n";
  }
}

}  // namespace kevo::gui
