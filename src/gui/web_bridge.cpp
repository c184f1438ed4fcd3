#include "gui/web_bridge.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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

// The value of one query parameter (no percent-decoding: tokens are hex).
std::string queryParam(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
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

}  // namespace

struct WebBridge::Impl {
  PageBridge& page;
  std::string html;
  std::string token;
  uint16_t port = 0;
  asio::io_context ctx;  // sockets only; every operation here is synchronous
  tcp::acceptor acceptor{ctx};
  std::thread acceptThread;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int active = 0;         // connection threads still running
  std::set<int> sockets;  // their descriptors, shut down by stop()

  Impl(PageBridge& p, std::string h) : page(p), html(std::move(h)) {}

  void acceptLoop(std::shared_ptr<Impl> self);
  void serve(tcp::socket sock);
  void sendEvents(tcp::socket& sock);
  http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                           std::string_view peer, bool& events);
};

WebBridge::WebBridge(PageBridge& page, std::string_view html)
    : impl_(std::make_shared<Impl>(page, std::string(html))), token_(randomToken()) {
  impl_->token = token_;
}

WebBridge::~WebBridge() {
  stop();
}

std::string WebBridge::url() const {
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
  port_ = impl_->port = acc.local_endpoint().port();
  impl_->acceptThread = std::thread([self = impl_] { self->acceptLoop(self); });
  return {};
}

void WebBridge::stop() {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    // Wakes the blocked accept and every blocked read or write.
    if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    for (int fd : s.sockets) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.active == 0; });
}

void WebBridge::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(ctx);
    acceptor.accept(sock, ec);
    std::unique_lock lk(mu);
    if (stopping) return;
    if (ec) {
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ++active;
    sockets.insert(sock.native_handle());
    lk.unlock();
    // One thread per connection: calls may block for their network time limits,
    // and the panel has one or two clients.
    std::thread([self, s = std::move(sock)]() mutable {
      const int fd = s.native_handle();
      self->serve(std::move(s));
      std::lock_guard lk2(self->mu);
      self->sockets.erase(fd);
      --self->active;
      self->cv.notify_all();
    }).detach();
  }
}

void WebBridge::Impl::serve(tcp::socket sock) {
  // A client that goes quiet is dropped rather than holding its thread forever.
  timeval tv{120, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::flat_buffer buf;
  std::string peer;
  {
    boost::system::error_code ec;
    const auto remote = sock.remote_endpoint(ec);
    if (!ec) peer = remote.address().to_string();
  }
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(16 * 1024);
    http::read(sock, buf, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::connection, "close");
        res.prepare_payload();
        http::write(sock, res, ec);
      }
      break;
    }
    const auto& req = parser.get();
    bool events = false;
    auto res = answer(req, peer, events);
    if (events) {
      sendEvents(sock);
      break;
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

http::response<http::string_body> WebBridge::Impl::answer(
    const http::request<http::string_body>& req, std::string_view peer, bool& events) {
  const auto reply = [&](http::status st, std::string_view type, std::string body) {
    http::response<http::string_body> res{st, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    return res;
  };
  const auto forbidden = [&](std::string_view reason) {
    logRefused("panel", peer, reason);
    return reply(http::status::forbidden, "application/json", R"({"error":"forbidden"})");
  };

  if (!hostAllowed(req[http::field::host], port)) return forbidden("403, Host not allowed");
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));

  if (path == "/" || path == "/index.html") {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(http::status::method_not_allowed, "text/plain", "method not allowed\n");
    auto res = reply(http::status::ok, "text/html; charset=utf-8", html);
    // The page needs nothing from any other place; framing it is refused.
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "img-src data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
            "form-action 'none'");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    return res;
  }
  if (!path.starts_with("/api/"))
    return reply(http::status::not_found, "text/plain", "not found\n");

  if (path == "/api/events") {
    std::string presented = queryParam(target, "token");
    if (presented.empty()) presented = std::string(req["X-KEVO-Panel-Token"]);
    if (!tokenMatches(presented, token)) return forbidden(refusedToken(presented));
    if (req.method() != http::verb::get)
      return reply(http::status::method_not_allowed, "application/json",
                   R"({"error":"method not allowed"})");
    events = true;
    return {};
  }
  if (!tokenMatches(req["X-KEVO-Panel-Token"], token))
    return forbidden(refusedToken(req["X-KEVO-Panel-Token"]));
  if (req.method() != http::verb::post)
    return reply(http::status::method_not_allowed, "application/json",
                 R"({"error":"method not allowed"})");
  if (auto origin = req[http::field::origin]; !origin.empty() && !ownOrigin(origin, port))
    return forbidden("403, request from another origin");
  const std::string_view method = path.substr(5);
  if (!validMethodName(method))
    return reply(http::status::not_found, "application/json", R"({"error":"unknown method"})");
  PageBridge::Answer a = page.call(method, req.body());
  if (!a.ok) {
    json::Value err(json::Object{{"error", a.error}});
    return reply(http::status::internal_server_error, "application/json", json::writeCompact(err));
  }
  return reply(http::status::ok, "application/json", std::move(a.json));
}

void WebBridge::Impl::sendEvents(tcp::socket& sock) {
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> items;
  };
  auto q = std::make_shared<Queue>();
  const int id = page.subscribe([q](const std::string& event, const std::string& data) {
    std::string msg = "event: " + event + "\ndata: " + (data.empty() ? "null" : data) + "\n\n";
    {
      std::lock_guard lk(q->mu);
      if (q->items.size() > 64) q->items.pop_front();  // a stalled reader loses old stats
      q->items.push_back(std::move(msg));
    }
    q->cv.notify_one();
  });
  boost::system::error_code ec;
  asio::write(sock,
              asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n"
                                            "Content-Type: text/event-stream\r\n"
                                            "Cache-Control: no-store\r\n"
                                            "Connection: close\r\n\r\n"
                                            ": connected\n\n")),
              ec);
  auto lastWrite = std::chrono::steady_clock::now();
  while (!ec) {
    std::string out;
    {
      // Short waits, so that stop() is noticed soon.
      std::unique_lock lk(q->mu);
      q->cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return !q->items.empty(); });
      while (!q->items.empty()) {
        out += q->items.front();
        q->items.pop_front();
      }
    }
    {
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (out.empty() && now - lastWrite < kKeepAliveComment) continue;
    if (out.empty()) out = ": keep-alive\n\n";
    asio::write(sock, asio::buffer(out), ec);
    lastWrite = now;
  }
  page.unsubscribe(id);
}

}  // namespace kevo::gui
