#include "kevoproxy/server/http_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "kevoproxy/net/http_client.h"
#include "kevoproxy/net/socket_write.h"

namespace kevo::srv {
namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Bodies of refused requests up to this size are read and dropped so the
// connection stays usable; larger ones close it.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// The smallest read of body bytes: a client that sends a few bytes at a time
// gets buffers of about what it sent, not of a full read.
constexpr size_t kSmallRead = 1024;
// The read that brings a request's first bytes.
constexpr size_t kFirstRead = 4096;

std::atomic<size_t> gPendingBodies{0};

// Makes room for the next `next` bytes in out. Capacity doubles as bytes
// arrive, never ahead of them, so a declared length costs nothing until it is
// sent; once a quarter of a declared length is in, the rest is taken at once,
// so that a large body is copied at most once more and ends without spare
// capacity.
void growFor(std::string& out, uint64_t declared, size_t next) {
  const size_t need = out.size() + next;
  if (out.capacity() >= need) return;
  size_t cap = std::max(need, out.capacity() * 2);
  if (declared > out.size() && (cap >= declared || out.size() >= declared / 4))
    cap = std::max<size_t>(need, declared);
  out.reserve(cap);
}

}  // namespace

bool malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

size_t pendingBodies() {
  return gPendingBodies.load(std::memory_order_relaxed);
}

Conn::Conn(tcp::socket s) : stream(std::move(s)), bodyTimer(stream.get_executor()) {
  error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  if (!ec) peerIP = ep.address().to_string();
  stream.socket().set_option(tcp::no_delay(true), ec);
}

Conn::~Conn() {
  releaseBodySlot();
}

void Conn::releaseBodySlot() {
  if (!holdsBodySlot) return;
  holdsBodySlot = false;
  gPendingBodies.fetch_sub(1, std::memory_order_relaxed);
}

void Conn::abort() {
  if (aborted) return;
  aborted = true;
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
  if (exchange) exchange->cancel();
  cancelUpstream.emit(asio::cancellation_type::terminal);
}

namespace {

// A client that asked to be told before it sends its body (curl does for
// bodies over 1 MB) would otherwise wait a second for nothing.
asio::awaitable<error_code> answerContinue(Conn& c, RequestParser& p) {
  if (p.is_done() || p.get().version() < 11 ||
      !beast::iequals(p.get()[http::field::expect], "100-continue"))
    co_return error_code{};
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), tuple);
  co_return ec;
}

// Takes a place among the pending bodies for a body that has not ended yet. At
// the cap the client is answered 503 and the connection must close: every
// stalled body holds a socket and its buffers, so their number is bounded.
asio::awaitable<error_code> claimBodySlot(Conn& c, const RequestParser& p) {
  if (c.holdsBodySlot || p.is_done()) co_return error_code{};
  size_t now = gPendingBodies.load(std::memory_order_relaxed);
  do {
    if (now >= c.bodyLimits.maxPending) {
      if (!c.aborted) co_await writeBadRequest(c, 503);
      co_return error_code(asio::error::no_buffer_space);
    }
  } while (!gPendingBodies.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  c.holdsBodySlot = true;
  co_return error_code{};
}

// Arms the body timeout for one wait on the client: on expiry the socket's
// pending operation is cancelled and the connection marked timed out.
class BodyDeadline {
 public:
  explicit BodyDeadline(Conn& c) : c_(c) {
    c.bodyTimedOut = false;
    c.bodyTimer.expires_after(c.bodyLimits.timeout);
    c.bodyTimer.async_wait([conn = &c, gen = ++c.bodyTimerGen](const error_code& ec) {
      // The timer dies with its Conn: an aborted wait touches nothing.
      if (ec || conn->bodyTimerGen != gen) return;
      conn->bodyTimedOut = true;
      error_code ignored;
      conn->stream.socket().cancel(ignored);
    });
  }
  ~BodyDeadline() {
    ++c_.bodyTimerGen;
    c_.bodyTimer.cancel();
  }
  BodyDeadline(const BodyDeadline&) = delete;
  BodyDeadline& operator=(const BodyDeadline&) = delete;

 private:
  Conn& c_;
};

// A read that ended on the body timeout becomes beast's timeout, answered 408
// here; the connection must close.
asio::awaitable<error_code> timedOut(Conn& c, error_code ec) {
  if (!c.bodyTimedOut || c.aborted) co_return ec;
  co_await writeBadRequest(c, 408);
  co_return error_code(beast::error::timeout);
}

// Waits until the client sent more of the body (bytes already buffered count),
// within the body timeout. Nothing is allocated for the body while it waits.
// Returns how many bytes the next read can take at once.
asio::awaitable<std::pair<error_code, size_t>> awaitBodyBytes(Conn& c, const RequestParser& p) {
  if (c.buf.size() == 0 && c.buf.capacity() >= kSmallRead) {
    // A fast sender's next bytes are usually there already: read at once into
    // the room the buffer has (none is taken for a wait), where a wait for
    // readability would cost a timer, a poll and a trip through the loop.
    auto space = c.buf.prepare(c.buf.capacity());
    const ssize_t n =
        ::recv(c.stream.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) c.buf.commit(static_cast<size_t>(n));
  }
  if (c.buf.size() == 0) {
    BodyDeadline deadline(c);
    auto [ec] = co_await c.stream.socket().async_wait(tcp::socket::wait_read, tuple);
    if (ec) co_return std::pair{co_await timedOut(c, ec), size_t{0}};
  }
  // Bytes in hand that end the body, or fill a read, need no look at the socket.
  if (auto rest = p.content_length_remaining();
      (rest && *rest <= c.buf.size()) || c.buf.size() >= kReadChunk)
    co_return std::pair{error_code{}, std::max<size_t>(c.buf.size(), kSmallRead)};
  error_code ignored;
  const size_t ready = c.stream.socket().available(ignored) + c.buf.size();
  co_return std::pair{error_code{}, std::max(ready, kSmallRead)};
}

// One read of body bytes into the buffer set in p, within the body timeout.
// Bytes already buffered are parsed here: an awaited read that needs no I/O
// would still take a trip through the event loop.
asio::awaitable<error_code> readBodySome(Conn& c, RequestParser& p) {
  if (c.buf.size() > 0) {
    error_code ec;
    c.buf.consume(p.put(c.buf.data(), ec));
    if (ec == http::error::need_buffer) ec = {};
    // Only a chunk's framing cut short needs more bytes before it parses.
    if (ec != http::error::need_more) co_return ec;
  }
  BodyDeadline deadline(c);
  auto [ec, n] = co_await http::async_read_some(c.stream, c.buf, p, tuple);
  if (ec == http::error::need_buffer) ec = {};
  co_return co_await timedOut(c, ec);
}

}  // namespace

asio::awaitable<error_code> readBody(Conn& c, RequestParser& p, std::string& out) {
  co_return co_await readBodyUpTo(c, p, out, SIZE_MAX);
}

asio::awaitable<error_code> readBodyUpTo(Conn& c, RequestParser& p, std::string& out,
                                         size_t limit) {
  if (auto ec = co_await claimBodySlot(c, p)) co_return ec;
  if (auto ec = co_await answerContinue(c, p)) co_return ec;
  // The read buffer sizes each receive: a small one would take a large body
  // a few hundred bytes per system call. Taken once a large read is ready,
  // given back once the body is in.
  bool large = false;
  struct Shrink {
    Conn& c;
    const bool& on;
    ~Shrink() {
      if (on && c.buf.size() == 0) c.buf.shrink_to_fit();
    }
  } shrink{c, large};
  const uint64_t declared = p.content_length().value_or(0);
  while (!p.is_done() && out.size() < limit) {
    auto [wec, ready] = co_await awaitBodyBytes(c, p);
    if (wec) co_return wec;
    const size_t old = out.size();
    size_t want = std::min(kReadChunk, ready);
    if (auto n = p.content_length_remaining(); n && *n < want) want = static_cast<size_t>(*n);
    if (want == 0) want = 1;
    if (const size_t room = std::min(ready, kReadChunk); c.buf.capacity() < room) {
      large = large || room > kFirstRead;
      c.buf.reserve(room);
    }
    growFor(out, declared, want);
    out.resize(old + want);
    p.get().body().data = out.data() + old;
    p.get().body().size = want;
    auto ec = co_await readBodySome(c, p);
    out.resize(old + want - p.get().body().size);
    if (ec) {
      if (!c.aborted && malformed(ec)) co_await writeBadRequest(c, p.refusal() ? p.refusal() : 400);
      co_return ec;
    }
  }
  if (p.is_done()) c.releaseBodySlot();
  co_return error_code{};
}

bool worthStreaming(const RequestParser& p) {
  if (p.is_done() || p.chunked()) return false;
  auto n = p.content_length_remaining();
  return n && *n > kStreamFrom;
}

asio::awaitable<net::Error> ClientBody::next(std::string& out) {
  Conn& c = *c_;
  if (!first_.empty()) {
    // Read before streaming began (100-continue was answered then).
    started_ = true;
    out = std::move(first_);
    first_.clear();
    co_return net::Error{};
  }
  if (!started_) {
    started_ = true;
    error_code ec = co_await claimBodySlot(c, p_);
    if (!ec) ec = co_await answerContinue(c, p_);
    if (ec) {
      failed_ = true;
      co_return net::Error{ec, "client: " + ec.message()};
    }
  }
  out.clear();
  interrupted_ = false;
  while (out.empty() && !p_.is_done()) {
    auto [ec, ready] = co_await awaitBodyBytes(c, p_);
    size_t want = std::min(kReadChunk, ready);
    if (auto n = p_.content_length_remaining(); n && *n < want) want = static_cast<size_t>(*n);
    if (!ec && !interrupted_) {
      // The read buffer sizes each receive: a fast sender gets full reads. Given
      // back when the connection next waits between requests.
      if (ready >= kReadChunk) c.buf.reserve(kReadChunk);
      out.resize(want);
      p_.get().body().data = out.data();
      p_.get().body().size = want;
      ec = co_await readBodySome(c, p_);
      out.resize(want - p_.get().body().size);
    }
    if (interrupted_) {
      // The upstream answered or closed; a later call goes on from here.
      out.clear();
      co_return net::Error{asio::error::operation_aborted, "client body: interrupted"};
    }
    if (ec || c.aborted) {
      // A broken chunk: the upstream's request is cut, the client told why.
      if (ec && !c.aborted && malformed(ec))
        co_await writeBadRequest(c, p_.refusal() ? p_.refusal() : 400);
      failed_ = true;
      if (!ec) ec = asio::error::operation_aborted;
      co_return net::Error{ec, "client: " + ec.message()};
    }
  }
  if (p_.is_done()) {
    c.releaseBodySlot();
    if (c.buf.size() == 0) c.buf.shrink_to_fit();
    // From here on a readable client socket means it left or sent its next request.
    watchClient(c_);
  }
  co_return net::Error{};
}

void ClientBody::interrupt() {
  if (p_.is_done()) return;  // the socket's wait is the client watcher's now
  interrupted_ = true;
  error_code ignored;
  c_->stream.socket().cancel(ignored);
}

asio::awaitable<bool> discardBody(Conn& c, RequestParser& p) {
  if (p.is_done()) co_return true;
  if (auto n = p.content_length_remaining(); n && *n > kDrainLimit) co_return false;
  // The reply is already out: a stalled drain just closes, without a 408.
  c.bodyTimedOut = false;
  char scratch[8192];
  size_t total = 0;
  while (!p.is_done()) {
    p.get().body().data = scratch;
    p.get().body().size = sizeof scratch;
    error_code ec;
    {
      BodyDeadline deadline(c);
      std::tie(ec, std::ignore) = co_await http::async_read_some(c.stream, c.buf, p, tuple);
    }
    total += sizeof scratch - p.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec || total > kDrainLimit) co_return false;
  }
  co_return true;
}

std::string replyHead(unsigned version, const reply::ReplyHead& head, std::string_view reason) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  if (reason.empty()) reason = http::obsolete_reason(http::int_to_status(head.status));
  out.append(reason);
  out += "\r\n";
  for (const auto& f : head.fields) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<bool> writeSimple(Conn& c, const RequestParser& p, int status,
                                  std::string_view contentType, std::string_view body,
                                  reply::ReplyHead extra) {
  const auto& req = p.get();
  extra.status = status;
  if (!contentType.empty()) extra.set("Content-Type", std::string(contentType));
  extra.set("Content-Length", std::to_string(body.size()));
  bool keep = p.keep_alive() && !beast::iequals(extra.get("Connection"), "close");
  if (!keep)
    extra.set("Connection", "close");
  else if (req.version() == 10)
    extra.set("Connection", "keep-alive");
  std::string head = replyHead(req.version(), extra, {});
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                         asio::buffer(body.data(), body.size())};
  if (req.method() == http::verb::head) bufs[1] = asio::const_buffer{};
  auto [ec, n] = co_await net::writeWhole(c.stream.socket(), bufs);
  co_return !ec && keep;
}

asio::awaitable<void> writeBadRequest(Conn& c, int status) {
  std::string text =
      std::to_string(status) + " " +
      std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  std::string bytes = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      text;
  co_await asio::async_write(c.stream, asio::buffer(bytes), tuple);
}

asio::awaitable<error_code> readHeader(Conn& c, RequestParser& p) {
  if (c.buf.size() > 0) {
    // Usually the whole header came with the request's first read: parsed here,
    // where an awaited read would take a trip through the event loop for it.
    error_code ec;
    c.buf.consume(p.put(c.buf.data(), ec));
    if (ec != http::error::need_more) co_return ec;
  }
  // A fresh connection's first read takes a whole ordinary request at once.
  if (c.buf.capacity() < kFirstRead) c.buf.reserve(kFirstRead);
  auto [ec, n] = co_await http::async_read_header(c.stream, c.buf, p, tuple);
  co_return ec;
}

namespace {

void armWatch(std::shared_ptr<Conn> c, bool peek);

// The watch's read ended: its bytes join the buffer; a client that closed or
// failed while its reply was relayed is abandoned (which cancels the upstream
// call), after it the connection just ends. A wait for the next request
// resumes last, with nothing of the watch touched after it.
struct WatchDone {
  std::shared_ptr<Conn> c;

  void operator()(error_code ec, size_t n = 0) {
    Conn& conn = *c;
    Conn::ClientWatch& w = conn.watch;
    w.pending = false;
    if (w.peek && !ec) {
      // Readable: the client either closed its side or sent its next request.
      // Only the first is a reason to abandon the upstream; a wake-up with
      // nothing to read waits again.
      char b;
      const ssize_t got =
          ::recv(conn.stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !conn.aborted) {
        armWatch(std::move(c), true);
        return;
      }
      if (got == 0) ec = asio::error::eof;
      if (got < 0) ec = error_code(errno, asio::error::get_system_category());
    } else if (!w.peek) {
      conn.buf.commit(n);
    }
    if (ec && ec != asio::error::operation_aborted) {
      if (conn.relayGen == w.gen && !conn.aborted) conn.abort();
      w.ended = ec;
    }
    if (auto waiter = std::move(w.waiter)) std::move(waiter)(ec);
  }
};

// The peek form keeps the watch off the buffer, which holds bytes of a request
// not served yet; the read form reads into it.
void armWatch(std::shared_ptr<Conn> c, bool peek) {
  Conn::ClientWatch& w = c->watch;
  w.pending = true;
  w.peek = peek;
  auto& sock = c->stream.socket();
  if (peek) {
    sock.async_wait(tcp::socket::wait_read, WatchDone{std::move(c)});
  } else {
    auto space = c->buf.prepare(kFirstRead);
    sock.async_read_some(space, WatchDone{std::move(c)});
  }
}

}  // namespace

void watchClient(std::shared_ptr<Conn> c) {
  Conn::ClientWatch& w = c->watch;
  w.gen = c->relayGen;  // a watch still pending (a peek) now watches this relay
  if (w.pending || c->aborted) return;
  w.ended = {};
  const bool peek = c->buf.size() > 0;
  armWatch(std::move(c), peek);
}

asio::awaitable<bool> awaitNextRequest(Conn& c) {
  // A pending watch's read is this wait's read: its end resumes it.
  while (c.buf.size() == 0 && c.watch.pending && !c.aborted) {
    co_await asio::async_initiate<decltype(tuple), void(error_code)>(
        [&c](auto handler) {
          // Swapped in: this Boost's move assignment of the type wraps itself.
          asio::any_completion_handler<void(error_code)> waiter(std::move(handler));
          c.watch.waiter.swap(waiter);
        },
        tuple);
  }
  if (c.aborted || c.watch.ended) co_return false;
  if (c.buf.size() > 0) co_return true;
  // No watch (the request was answered without a relay), or a peek that only
  // told that bytes are there.
  auto [ec, n] = co_await c.stream.async_read_some(c.buf.prepare(kFirstRead), tuple);
  c.buf.commit(n);
  co_return !ec && !c.aborted && n > 0;
}

}  // namespace kevo::srv
