#include "kevoproxy/net/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "kevoproxy/net/socket_write.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/text.h"

namespace kevo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t readChunk = 64 * 1024;
constexpr std::uint32_t headerLimit = 1024 * 1024;

// One transport connection: TCP, with TLS on top when the destination (or the
// tunnel) asks for it. Its read buffer belongs to it: bytes left over after a
// reply make it unfit for reuse.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex) {}

  GaugeHold counted{counters().open_upstream_connections};
  tcp::socket sock;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // declared after sock: destroyed first
  beast::flat_buffer buf;
  std::string key;

  asio::awaitable<std::tuple<error_code, std::size_t>> readSome() {
    auto space = buf.prepare(readChunk);
    auto r = tls ? co_await tls->async_read_some(space, tuple_awaitable)
                 : co_await sock.async_read_some(space, tuple_awaitable);
    buf.commit(std::get<1>(r));
    co_return r;
  }

  template <class Buffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> write(const Buffers& b) {
    if (tls) co_return co_await asio::async_write(*tls, b, tuple_awaitable);
    std::pair<error_code, std::size_t> r;
    if constexpr (std::is_convertible_v<const Buffers&, std::span<const asio::const_buffer>>) {
      r = co_await writeWhole(sock, b);
    } else {
      const asio::const_buffer one(b);
      r = co_await writeWhole(sock, std::span(&one, 1));
    }
    co_return std::tuple{r.first, r.second};
  }

  void close() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // An idle connection is alive when nothing is waiting to be read: end of
  // stream, a TLS close alert or stray bytes all make it unusable.
  bool idleAlive() {
    if (!sock.is_open() || buf.size() != 0) return false;
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Response parser that appends decoded body bytes straight into the caller's
// string, so no body is buffered beyond one read.
class ReplyParser : public http::basic_parser<false> {
 public:
  ReplyParser() {
    header_limit(headerLimit);
    body_limit(boost::none);
    eager(false);  // stop after the header so the caller sees it first
  }

  http::response_header<> head;
  http::fields trailers;
  std::string* out = nullptr;
  std::string scratch;  // body bytes parsed while no caller string is set

 private:
  bool headerDone_ = false;

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int version, error_code&) override {
    head.result(static_cast<unsigned>(code));
    head.reason(reason);
    head.version(version);
  }
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    try {
      (headerDone_ ? trailers : head).insert(name, nameString, value);
    } catch (const std::length_error&) {
      // Beast keeps field sizes in 16 bits: a longer value is a malformed reply
      // (a 502), not an exception out of the read.
      ec = http::error::header_limit;
    }
  }
  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    (out ? *out : scratch).append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    (out ? *out : scratch).append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool peerClosed(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

std::string describe(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == ssl::error::stream_truncated) return "unexpected EOF";
  return ec.message();
}

// What a pending operation was interrupted by, if anything.
struct Watch {
  Conn* conn = nullptr;               // the connection the timers close; null once released
  tcp::resolver* resolver = nullptr;  // set while a name lookup runs
  bool deadlineHit = false;
  bool stepHit = false;
  bool cancelled = false;
  // Bumped whenever the step timer is armed or disarmed: a timer handler already
  // queued when its step ended (it expired in the same pass as the step finished)
  // must not close the connection the next step uses.
  uint64_t stepGen = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Client and pool

struct IdlePool;

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(Limits l, ProxyEnv e)
      : limits(l),
        env(std::move(e)),
        verifyCtx(ssl::context::tls_client),
        insecureCtx(ssl::context::tls_client) {
    for (ssl::context* c : {&verifyCtx, &insecureCtx}) {
      SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
      c->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    }
    error_code ec;
    verifyCtx.set_default_verify_paths(ec);
    verifyCtx.set_verify_mode(ssl::verify_peer);
    insecureCtx.set_verify_mode(ssl::verify_none);
  }

  Limits limits;
  ProxyEnv env;
  ssl::context verifyCtx;
  ssl::context insecureCtx;
  // Idle connections of this client over every pool; kept at most maxIdle.
  std::atomic<std::size_t> idleTotal{0};
  // Set when the client goes away: connections handed back later are closed.
  std::atomic<bool> stopping{false};

  void closeAll();
};

namespace {

std::mutex registryMu;  // the set of live pools; taken before any pool's own lock
std::set<IdlePool*>& registry() {
  static auto* r = new std::set<IdlePool*>;
  return *r;
}

// Closes idle connections as they expire, also while nobody uses their pool.
// It sleeps until the earliest expiry (at most a second) while any connection
// is idle, and without limit while none is; only then does a returning
// connection wake it, so a steady flow of requests wakes nobody.
class Sweeper {
 public:
  void idleAdded() {
    if (!parked_.load()) return;
    std::lock_guard lk(mu_);
    wake_ = true;
    cv_.notify_one();
  }

 private:
  friend Sweeper& sweeper();
  Sweeper() {
    std::thread([this] { run(); }).detach();
  }
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> parked_{false};
  bool wake_ = false;
};

Sweeper& sweeper() {
  static auto* s = new Sweeper;  // never destroyed: its thread runs to the end
  return *s;
}

}  // namespace

// The idle connections of one execution context. The proxy runs one thread per
// io_context, so a pool is only ever touched by its own thread: its lock is
// never contended and nothing wakes another thread. Expired connections are
// closed by a timer on the same context. When the context shuts down, its
// connections go with it.
struct IdlePool : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit IdlePool(asio::execution_context& c) : service(c) {
    std::lock_guard lock(registryMu);
    registry().insert(this);
  }
  // Two threads using a context's pool for the first time at once both build
  // one; the loser is destroyed without a shutdown, so it leaves here too.
  ~IdlePool() override {
    std::lock_guard lock(registryMu);
    registry().erase(this);
  }

  struct Idle {
    HttpClient::Impl* client;
    std::unique_ptr<Conn> conn;
    Clock::time_point since;  // returned to the pool
    Clock::time_point expires;
  };

  std::mutex mu;
  std::deque<Idle> idle;  // oldest first

  void shutdown() override {
    {
      std::lock_guard lock(registryMu);
      registry().erase(this);
    }
    std::lock_guard lock(mu);
    for (auto& i : idle) i.client->idleTotal.fetch_sub(1);
    idle.clear();
  }

  void forget(std::deque<Idle>::iterator it) {
    it->client->idleTotal.fetch_sub(1);
    it->conn->close();
    idle.erase(it);
  }

  // The most recently used live connection for key; with freshWithin, only one
  // idle for less than that (older ones stay for other requests).
  std::unique_ptr<Conn> take(HttpClient::Impl& client, const std::string& key,
                             std::optional<Clock::duration> freshWithin = std::nullopt) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    // Most recently used first: it is the least likely to have been closed.
    for (auto i = idle.size(); i-- > 0;) {
      auto it = idle.begin() + static_cast<std::ptrdiff_t>(i);
      if (it->client != &client || it->conn->key != key) continue;
      if (freshWithin && now - it->since >= *freshWithin) break;  // the rest are older
      if (it->expires <= now || !it->conn->idleAlive()) {
        forget(it);
        continue;
      }
      std::unique_ptr<Conn> c = std::move(it->conn);
      idle.erase(it);
      client.idleTotal.fetch_sub(1);
      return c;
    }
    return nullptr;
  }

  void put(HttpClient::Impl& client, std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (client.limits.maxIdle == 0 || client.stopping) {
      c->close();
      return;
    }
    // At the limit, this client's oldest connection here makes room; with none
    // here, the returning one is closed instead (other pools keep theirs).
    if (client.idleTotal.load() >= client.limits.maxIdle) {
      auto oldest = std::find_if(idle.begin(), idle.end(),
                                 [&](const Idle& i) { return i.client == &client; });
      if (oldest == idle.end()) {
        c->close();
        return;
      }
      forget(oldest);
    }
    const auto now = Clock::now();
    idle.push_back({&client, std::move(c), now, now + client.limits.idleTimeout});
    client.idleTotal.fetch_add(1);
    sweeper().idleAdded();
  }

  // Closes the expired connections; returns the earliest expiry left.
  std::optional<Clock::time_point> expire(Clock::time_point now) {
    std::lock_guard lock(mu);
    std::optional<Clock::time_point> next;
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->expires <= now) {
        it->client->idleTotal.fetch_sub(1);
        it->conn->close();
        it = idle.erase(it);
      } else {
        if (!next || it->expires < *next) next = it->expires;
        ++it;
      }
    }
    return next;
  }

  void dropClient(HttpClient::Impl& client) {
    std::lock_guard lock(mu);
    std::erase_if(idle, [&](Idle& i) {
      if (i.client != &client) return false;
      client.idleTotal.fetch_sub(1);
      i.conn->close();
      return true;
    });
  }
};

// The earliest expiry over every pool, after closing the expired connections.
static std::optional<Clock::time_point> sweepAll() {
  std::optional<Clock::time_point> next;
  std::lock_guard lock(registryMu);
  const auto now = Clock::now();
  for (auto* pool : registry()) {
    auto n = pool->expire(now);
    if (n && (!next || *n < *next)) next = n;
  }
  return next;
}

void Sweeper::run() {
  for (;;) {
    auto next = sweepAll();
    if (!next) {
      // Park, then look once more: a connection returned meanwhile either shows
      // up in this sweep or sees the flag and wakes us.
      parked_.store(true);
      next = sweepAll();
      if (!next) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return wake_; });
        wake_ = false;
        parked_.store(false);
        continue;
      }
      parked_.store(false);
    }
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, std::min(*next, Clock::now() + std::chrono::seconds(1)));
    wake_ = false;
  }
}

void HttpClient::Impl::closeAll() {
  std::lock_guard lock(registryMu);
  for (auto* pool : registry()) pool->dropClient(*this);
}

// ---------------------------------------------------------------------------
// Exchange

struct Exchange::Impl {
  Impl(std::shared_ptr<HttpClient::Impl> c, const asio::any_io_executor& ex)
      : client(std::move(c)), watch(std::make_shared<Watch>()), deadline(ex), step(ex) {}

  ~Impl() {
    if (slot.is_connected()) slot.clear();
    deadline.cancel();
    step.cancel();
    if (conn) conn->close();
  }

  std::shared_ptr<HttpClient::Impl> client;
  IdlePool* pool = nullptr;  // of the context this exchange runs on
  std::shared_ptr<Watch> watch;
  asio::steady_timer deadline;   // whole exchange
  asio::steady_timer step;       // connect / TLS handshake
  asio::cancellation_slot slot;  // the caller's, while this exchange lives
  std::unique_ptr<Conn> conn;
  std::unique_ptr<ReplyParser> parser;
  std::string hostPort;  // destination, for messages
  std::chrono::milliseconds timeout{0};
  std::optional<Clock::time_point> until;  // end of the whole-exchange limit
  std::size_t received = 0;                // bytes read on this exchange
  bool finished = false;
  bool poolable = true;  // false once the upstream answered before the request ended
  Error failure;

  void attach(std::unique_ptr<Conn> c) {
    conn = std::move(c);
    watch->conn = conn.get();
  }
  std::unique_ptr<Conn> detach() {
    watch->conn = nullptr;
    return std::move(conn);
  }
  void drop() {
    if (auto c = detach()) c->close();
  }

  void armDeadline() {
    if (timeout.count() <= 0) return;
    if (!until) until = Clock::now() + timeout;
    deadline.expires_at(*until);
    deadline.async_wait([w = watch](const error_code& ec) {
      if (ec) return;
      w->deadlineHit = true;
      interrupt(*w);
    });
  }
  void bindCancel(asio::cancellation_slot s) {
    if (!s.is_connected()) return;
    slot = s;
    slot.assign([w = watch](asio::cancellation_type) {
      w->cancelled = true;
      interrupt(*w);
    });
  }
  static void interrupt(Watch& w) {
    if (w.resolver) w.resolver->cancel();
    if (w.conn) w.conn->close();
  }
  void armStep(std::chrono::steady_clock::duration d) {
    watch->stepHit = false;
    const uint64_t gen = ++watch->stepGen;
    step.expires_after(d);
    step.async_wait([w = watch, gen](const error_code& ec) {
      if (ec || w->stepGen != gen) return;
      w->stepHit = true;
      if (w->conn) w->conn->close();
    });
  }
  void disarmStep() {
    ++watch->stepGen;
    step.cancel();
  }

  // Turns an I/O failure into the Error the caller sees, naming what
  // interrupted it when it was not the network.
  Error error(const error_code& ec, const std::string& what) const {
    if (watch->cancelled)
      return {asio::error::operation_aborted, "request to " + hostPort + " cancelled"};
    if (watch->deadlineHit) {
      return {asio::error::timed_out,
              "request to " + hostPort + " timed out after " + text::duration(timeout)};
    }
    return {ec, what + ": " + describe(ec)};
  }

  // Marks the exchange ended and hands the connection back when it can carry
  // another request.
  void finish(bool reusable) {
    finished = true;
    deadline.cancel();
    if (!conn) return;
    if (reusable && poolable && !watch->deadlineHit && !watch->cancelled && conn->buf.size() == 0) {
      pool->put(*client, detach());
    } else {
      drop();
    }
  }

  void fail(Error e) {
    failure = std::move(e);
    finished = true;
    deadline.cancel();
    drop();
  }

  // Feeds buffered bytes to the parser and reads more until the parser made
  // progress on the body (out grew), the message ended, or a failure.
  asio::awaitable<Error> pump(std::string* out, bool headerOnly) {
    const std::size_t before = out ? out->size() : 0;
    for (;;) {
      bool needMore = conn->buf.size() == 0;
      if (!needMore) {
        error_code ec;
        std::size_t n = parser->put(conn->buf.data(), ec);
        conn->buf.consume(n);
        if (ec == http::error::need_more) {
          needMore = true;
        } else if (ec) {
          Error e{ec, "malformed reply from " + hostPort + ": " + ec.message()};
          fail(e);
          co_return e;
        }
        if (headerOnly ? parser->is_header_done() : parser->is_done()) co_return Error{};
        if (out && out->size() > before) co_return Error{};
        if (n == 0) needMore = true;
      }
      if (!needMore) continue;
      if (!conn) {
        Error e = error(asio::error::operation_aborted, "read " + hostPort);
        fail(e);
        co_return e;
      }
      auto [ec, n] = co_await conn->readSome();
      received += n;
      if (ec && n == 0) {
        if (peerClosed(ec) && !watch->deadlineHit && !watch->cancelled && parser->got_some()) {
          // End of stream ends a reply without a length; anything else is a cut.
          error_code eofEc;
          parser->put_eof(eofEc);
          if (!eofEc && parser->is_done()) {
            drop();
            co_return Error{};
          }
        }
        Error e = error(ec, parser->is_header_done() ? "read " + hostPort
                                                     : "reading the reply from " + hostPort);
        fail(e);
        co_return e;
      }
    }
  }
};

Exchange::Exchange() = default;
Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

unsigned Exchange::status() const {
  return impl_->parser->head.result_int();
}
const http::response_header<>& Exchange::header() const {
  return impl_->parser->head;
}
bool Exchange::done() const {
  return impl_->finished;
}
const http::fields& Exchange::trailers() const {
  return impl_->parser->trailers;
}

asio::awaitable<Error> Exchange::readSome(std::string& out) {
  Impl& x = *impl_;
  if (x.finished) co_return x.failure;
  if (!x.parser->scratch.empty()) {
    out.append(x.parser->scratch);
    x.parser->scratch.clear();
    co_return Error{};
  }
  if (x.parser->is_done()) {
    x.finish(x.parser->keep_alive());
    co_return Error{};
  }
  x.parser->out = &out;
  Error e = co_await x.pump(&out, false);
  x.parser->out = nullptr;
  if (!e && !x.finished && x.parser->is_done()) x.finish(x.parser->keep_alive());
  co_return e;
}

bool Exchange::readNow(std::string& out) {
  Impl& x = *impl_;
  if (x.finished) return false;
  if (!x.parser->scratch.empty()) {
    out.append(x.parser->scratch);
    x.parser->scratch.clear();
    return true;
  }
  const std::size_t before = out.size();
  if (!x.parser->is_done()) {
    Conn& c = *x.conn;
    if (c.buf.size() == 0 && !c.tls) {
      auto space = c.buf.prepare(readChunk);
      const ssize_t n = ::recv(c.sock.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.buf.commit(static_cast<std::size_t>(n));
        x.received += static_cast<std::size_t>(n);
      }
    }
    if (c.buf.size() > 0) {
      x.parser->out = &out;
      error_code ec;
      c.buf.consume(x.parser->put(c.buf.data(), ec));
      x.parser->out = nullptr;
      if (ec && ec != http::error::need_more) {
        x.fail({ec, "malformed reply from " + x.hostPort + ": " + ec.message()});
        return false;
      }
    }
  }
  if (!x.finished && x.parser->is_done()) x.finish(x.parser->keep_alive());
  return out.size() > before;
}

asio::awaitable<Error> Exchange::readAll(std::string& out) {
  while (!done()) {
    if (Error e = co_await readSome(out)) co_return e;
  }
  co_return impl_->failure;
}

void Exchange::cancel() {
  if (!impl_ || impl_->finished) return;
  impl_->watch->cancelled = true;
  Impl::interrupt(*impl_->watch);  // a pending read completes with an error
}

// ---------------------------------------------------------------------------
// Opening an exchange

namespace {

std::string poolKey(const Url& u, bool verify, const std::optional<Proxy>& proxy) {
  std::string k = u.scheme + "|" + u.hostPort() + "|" + (verify ? "v" : "i");
  if (proxy) k += "|" + proxy->hostPort() + "|" + proxy->authorization;
  return k;
}

// The request head; the body is written after it unchanged.
std::string requestHead(const Request& req, const std::optional<Proxy>& proxy) {
  std::string h;
  h.reserve(512);
  h.append(req.method).append(" ");
  if (proxy && !req.url.tls()) {
    h.append("http://").append(req.url.authority());
  }
  h.append(req.url.target).append(" HTTP/1.1\r\n");
  if (req.headers.find(http::field::host) == req.headers.end()) {
    h.append("Host: ").append(req.url.authority()).append("\r\n");
  }
  for (const auto& f : req.headers) {
    if (f.name() == http::field::content_length || f.name() == http::field::transfer_encoding)
      continue;
    if (proxy && f.name() == http::field::proxy_authorization) continue;
    // The body follows the head at once: an upstream told to expect a 100
    // first would only delay it, or answer 100 while a streamed body trickles.
    if (f.name() == http::field::expect) continue;
    h.append(f.name_string().data(), f.name_string().size()).append(": ");
    h.append(f.value().data(), f.value().size()).append("\r\n");
  }
  if (proxy && !req.url.tls() && !proxy->authorization.empty()) {
    h.append("Proxy-Authorization: ").append(proxy->authorization).append("\r\n");
  }
  if (req.bodySource) {
    if (auto n = req.bodySource->length())
      h.append("Content-Length: ").append(std::to_string(*n)).append("\r\n");
    else
      h.append("Transfer-Encoding: chunked\r\n");
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    h.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  h.append("\r\n");
  return h;
}

}  // namespace

// Connects to the destination (or its proxy), tunnels and starts TLS as
// needed, and attaches the new connection to x.
static asio::awaitable<Error> dial(Exchange::Impl& x, HttpClient::Impl& client, const Url& url,
                                   bool verify, const std::optional<Proxy>& proxy,
                                   const std::string& key) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& host = proxy ? proxy->host : url.host;
  const uint16_t port = proxy ? proxy->port : url.port;
  const std::string target = joinHostPort(host, port);
  const std::string via = proxy ? "proxyconnect tcp " : "dial tcp ";

  tcp::resolver resolver(ex);
  const std::string service = std::to_string(port);
  x.watch->resolver = &resolver;
  auto [rec, endpoints] = co_await resolver.async_resolve(host, service, tuple_awaitable);
  x.watch->resolver = nullptr;
  if (x.watch->deadlineHit || x.watch->cancelled)
    co_return x.error(asio::error::operation_aborted, "");
  if (rec) co_return Error{rec, via + "lookup " + host + ": " + rec.message()};

  auto conn = std::make_unique<Conn>(ex);
  conn->key = key;
  x.attach(std::move(conn));
  error_code cec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code ignore;
    x.conn->sock.close(ignore);
    x.armStep(client.limits.connectTimeout);
    auto [ec] = co_await x.conn->sock.async_connect(entry.endpoint(), tuple_awaitable);
    x.disarmStep();
    cec = ec;
    if (!ec) break;
    if (x.watch->stepHit) cec = asio::error::timed_out;
    if (x.watch->deadlineHit || x.watch->cancelled) break;
  }
  if (cec) {
    Error e = x.error(cec, via + target + ": connect");
    x.drop();
    co_return e;
  }
  error_code ignore;
  x.conn->sock.set_option(tcp::no_delay(true), ignore);

  if (proxy && url.tls()) {
    std::string connect =
        "CONNECT " + url.hostPort() + " HTTP/1.1\r\nHost: " + url.hostPort() + "\r\n";
    if (!proxy->authorization.empty())
      connect += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    connect += "\r\n";
    auto [wec, wn] = co_await x.conn->write(asio::buffer(connect));
    if (wec) {
      Error e = x.error(wec, "proxyconnect tcp " + target + ": write");
      x.drop();
      co_return e;
    }
    x.parser = std::make_unique<ReplyParser>();
    x.parser->skip(true);  // a CONNECT reply has no body
    if (Error e = co_await x.pump(nullptr, true)) {
      e.message = "proxyconnect tcp " + target + ": " + e.message;
      co_return e;
    }
    const unsigned status = x.parser->head.result_int();
    if (status != 200) {
      std::string reason(x.parser->head.reason());
      x.drop();
      co_return Error{asio::error::connection_refused, "proxyconnect " + url.hostPort() + " via " +
                                                           target + ": " + std::to_string(status) +
                                                           (reason.empty() ? "" : " " + reason)};
    }
    x.parser.reset();
  }

  if (url.tls()) {
    x.conn->tls = std::make_unique<ssl::stream<tcp::socket&>>(
        x.conn->sock, verify ? client.verifyCtx : client.insecureCtx);
    SSL* s = x.conn->tls->native_handle();
    if (!isIpLiteral(url.host)) SSL_set_tlsext_host_name(s, url.host.c_str());
    if (verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      if (isIpLiteral(url.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
      }
    }
    x.armStep(client.limits.tlsHandshake);
    auto [hec] = co_await x.conn->tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
    x.disarmStep();
    if (hec) {
      Error e;
      const long vr = SSL_get_verify_result(s);
      if (x.watch->stepHit && !x.watch->deadlineHit) {
        e = {asio::error::timed_out, "tls handshake with " + url.hostPort() + ": timeout"};
      } else if (verify && vr != X509_V_OK && !x.watch->deadlineHit && !x.watch->cancelled) {
        e = {hec, "tls: failed to verify certificate of " + url.hostPort() + ": " +
                      X509_verify_cert_error_string(vr)};
      } else {
        e = x.error(hec, "tls handshake with " + url.hostPort());
      }
      x.drop();
      co_return e;
    }
  }
  co_return Error{};
}

HttpClient::HttpClient() : HttpClient(Limits{}, proxyEnvFromEnvironment()) {}

HttpClient::HttpClient(Limits limits, ProxyEnv env)
    : impl_(std::make_shared<Impl>(limits, std::move(env))) {}

HttpClient::~HttpClient() {
  impl_->stopping = true;
  impl_->closeAll();
}

std::size_t HttpClient::idleCount() const {
  return impl_->idleTotal.load();
}

void HttpClient::closeIdle() {
  impl_->closeAll();
}

namespace {

struct StreamSent {
  error_code write;      // the upstream failed
  Error source;          // the body's sender failed
  error_code closed;     // the upstream closed before any reply byte
  bool early = false;    // the upstream's reply began before the body ended
  std::size_t read = 0;  // reply bytes already in the connection's buffer
};

// A streamed body's first bytes kept for a second attempt: at most one read's
// worth, so that a slow body never holds more than its connection's buffers.
constexpr std::size_t kReplayLimit = 64 * 1024;

// A streamed body across attempts: what was taken from its source and, while
// it is small, a copy to send again on a new connection.
struct StreamedBody {
  explicit StreamedBody(BodySource& s) : src(s) {}

  BodySource& src;
  std::string replay;      // every byte taken, while replayable
  bool replayable = true;  // false once more than kReplayLimit was taken
  bool taken = false;      // bytes were taken from src

  void keep(const std::string& piece) {
    if (!replayable) return;
    if (replay.size() + piece.size() > kReplayLimit) {
      replayable = false;
      replay = {};
      return;
    }
    replay += piece;
  }
};

// The upstream's side of a connection while a streamed body goes out: one read
// that ends when the upstream answers or closes, early or not. An early end
// interrupts the body's source, so that a slow sender does not keep the answer
// waiting. The bytes stay in the connection's buffer for the reply parser.
struct EarlyRead {
  explicit EarlyRead(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;
  bool done = false;
  bool bodyEnded = false;
  error_code ec;
  std::size_t n = 0;
};

asio::awaitable<void> readEarly(std::shared_ptr<EarlyRead> r, Conn* conn, BodySource* src) {
  // Readiness first: a connection waiting on a slow body holds no read buffer.
  auto [wec] = co_await conn->sock.async_wait(tcp::socket::wait_read, tuple_awaitable);
  if (wec) {
    r->ec = wec;
  } else {
    std::tie(r->ec, r->n) = co_await conn->readSome();
  }
  r->done = true;
  if (!r->bodyEnded) src->interrupt();
  r->wake.cancel();
}

asio::awaitable<void> awaitEarly(EarlyRead& r) {
  while (!r.done) co_await r.wake.async_wait(tuple_awaitable);
}

// Writes the head with the body's first bytes, then the rest as it comes; a body
// of unknown length goes in chunks, each piece one chunk. The upstream is read
// meanwhile: when it answers or closes before the body ended, sending stops.
asio::awaitable<StreamSent> sendStreamed(Exchange::Impl& x, const std::string& head,
                                         StreamedBody& body, bool reused) {
  BodySource& src = body.src;
  const bool chunked = !src.length();
  // Grows to the pieces the source gives: a slow body's are small.
  std::string chunk;
  char sizeLine[24];
  // The pieces of one write: the head (first write only), the chunk's size line,
  // the bytes, the chunk's end and, after the last piece, the last chunk.
  auto write = [&](bool withHead) -> asio::awaitable<error_code> {
    std::array<asio::const_buffer, 5> bufs;
    size_t n = 0;
    if (withHead) bufs[n++] = asio::buffer(head);
    if (chunked && !chunk.empty()) {
      int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", chunk.size());
      bufs[n++] = asio::buffer(sizeLine, static_cast<size_t>(len));
    }
    bufs[n++] = asio::buffer(chunk);
    if (chunked && !chunk.empty()) bufs[n++] = asio::buffer("\r\n", 2);
    if (chunked && src.done()) bufs[n++] = asio::buffer("0\r\n\r\n", 5);
    auto [ec, written] = co_await x.conn->write(std::span(bufs.data(), n));
    co_return ec;
  };
  // The first piece: on a second attempt, all that was taken before.
  if (body.taken) {
    chunk = body.replay;
  } else if (!src.done()) {
    if (Error e = co_await src.next(chunk)) {
      StreamSent failed;
      failed.source = std::move(e);
      co_return failed;
    }
    body.taken = !chunk.empty();
  }
  // Kept only where a retry may need it: a pooled connection can turn out
  // closed once written to.
  body.replayable = reused;
  body.replay = {};
  body.keep(chunk);
  if (auto ec = co_await write(true)) {
    StreamSent failed;
    failed.write = ec;
    co_return failed;
  }

  auto early = std::make_shared<EarlyRead>(co_await asio::this_coro::executor);
  asio::co_spawn(early->wake.get_executor(), readEarly(early, x.conn.get(), &src), asio::detached);
  StreamSent out;
  while (!src.done() && !early->done) {
    Error e = co_await src.next(chunk);
    if (early->done) {
      // The upstream answered or closed meanwhile (next() was interrupted); a
      // piece taken all the same goes with a retry.
      if (!e) body.keep(chunk);
      break;
    }
    if (e) {
      // The sender failed: the upstream's request is cut.
      out.source = std::move(e);
      x.conn->close();
      break;
    }
    body.keep(chunk);
    // A failed write may be the upstream's answer arriving: the read below tells.
    if (auto ec = co_await write(false)) {
      out.write = ec;
      break;
    }
  }
  early->bodyEnded = true;  // nothing more to interrupt
  co_await awaitEarly(*early);
  if (out.source) co_return out;
  if (early->n > 0) {
    out.read = early->n;
    out.early = !src.done() || out.write;
    out.write = {};
  } else if (!out.write) {
    out.closed = early->ec;
  }
  co_return out;
}

}  // namespace

asio::awaitable<OpenResult> HttpClient::open(Request req, Options opt) {
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_unique<Exchange::Impl>(impl_, ex);
  x->hostPort = req.url.hostPort();
  x->timeout = opt.timeout;
  x->armDeadline();
  x->bindCancel(opt.cancel);
  auto handBack = [&req, to = opt.bodyBack] {
    if (to) *to = std::move(req.body);
  };

  const bool verify = opt.tls == TlsMode::live ? tlsSwitch() : opt.tls == TlsMode::verify;
  ProxyChoice pc = proxyFor(impl_->env, req.url.scheme, req.url.host, req.url.port);
  if (!pc.error.empty()) {
    handBack();
    co_return OpenResult{{asio::error::invalid_argument, pc.error}, {}};
  }
  const std::string key = poolKey(req.url, verify, pc.proxy);
  x->pool = &asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
  const std::string head = requestHead(req, pc.proxy);
  const bool isHead = req.method == "HEAD";
  std::optional<StreamedBody> streamed;
  if (req.bodySource) streamed.emplace(*req.bodySource);
  // A second attempt only when the request can be sent whole again.
  auto resendable = [&] {
    return !streamed || !streamed->taken || (streamed->replayable && !streamed->replay.empty());
  };

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      std::optional<Clock::duration> fresh;
      if (streamed) fresh = impl_->limits.freshForStreamed;
      if (auto c = x->pool->take(*impl_, key, fresh)) {
        x->attach(std::move(c));
        reused = true;
      }
    }
    if (!reused) {
      if (Error e = co_await dial(*x, *impl_, req.url, verify, pc.proxy, key)) {
        handBack();
        co_return OpenResult{e, {}};
      }
    }
    x->received = 0;
    error_code wec;
    if (streamed) {
      StreamSent sent = co_await sendStreamed(*x, head, *streamed, reused);
      if (sent.source) {
        x->drop();
        co_return OpenResult{sent.source, {}};
      }
      wec = sent.write;
      if (sent.closed) {
        // Closed without a reply byte: a pooled connection's race is retried
        // with the bytes kept; anything else fails like a cut reply.
        Error e = x->error(sent.closed, "reading the reply from " + x->hostPort);
        x->drop();
        if (reused && resendable() && peerClosed(sent.closed) && !x->watch->deadlineHit &&
            !x->watch->cancelled) {
          x->armDeadline();
          continue;
        }
        handBack();
        co_return OpenResult{e, {}};
      }
      x->received += sent.read;
      // The request did not go out whole: its connection carries nothing more.
      if (sent.early) x->poolable = false;
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(req.body)};
      wec = std::get<0>(co_await x->conn->write(bufs));
    }
    if (wec) {
      Error e = x->error(wec, "write " + x->hostPort);
      x->drop();
      if (reused && resendable() && peerClosed(wec) && !x->watch->deadlineHit &&
          !x->watch->cancelled) {
        x->armDeadline();
        continue;
      }
      handBack();
      co_return OpenResult{e, {}};
    }
    // Read the final header, skipping informational replies.
    Error e;
    for (;;) {
      x->parser = std::make_unique<ReplyParser>();
      if (isHead) x->parser->skip(true);
      e = co_await x->pump(nullptr, true);
      if (e) break;
      const unsigned s = x->parser->head.result_int();
      if (s >= 200 || s == 101) break;
    }
    if (e) {
      // A pooled connection the server closed meanwhile: try once on a new one.
      if (reused && resendable() && x->received == 0 && peerClosed(e.code) &&
          !x->watch->deadlineHit && !x->watch->cancelled) {
        x->finished = false;
        x->failure = {};
        x->armDeadline();
        continue;
      }
      handBack();
      co_return OpenResult{e, {}};
    }
    x->parser->eager(true);
    if (x->parser->is_done() && x->parser->scratch.empty()) x->finish(x->parser->keep_alive());
    handBack();
    co_return OpenResult{{}, Exchange(std::move(x))};
  }
}

asio::awaitable<FetchResult> HttpClient::fetch(Request req, Options opt) {
  FetchResult r;
  auto [err, ex] = co_await open(std::move(req), opt);
  if (err) {
    r.error = std::move(err);
    co_return r;
  }
  r.status = ex.status();
  r.header = ex.header();
  r.error = co_await ex.readAll(r.body);
  co_return r;
}

HttpClient& outboundClient() {
  // Never destroyed: idle connections of contexts still running at exit are
  // left to the operating system.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace kevo::net
