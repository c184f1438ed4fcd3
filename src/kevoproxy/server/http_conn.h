#pragma once
// One client connection of the listener and the low-level reads and writes the
// handler and the relay share. Internal to the server layer: it includes Beast,
// so only server .cpp files include it.
//
// Every connection runs on a strand of its own; everything that touches a Conn
// (its coroutine, the disconnect watcher, Stop) runs on that strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "kevoproxy/reply/filter.h"
#include "kevoproxy/server/request_parser.h"

#include "kevoproxy/net/http_client.h"

namespace kevo::srv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// How long a request body may go without a byte, and how many connections may
// wait on unfinished bodies at once (process-wide).
struct BodyLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  size_t maxPending = 1024;
};

// Connections now reading a request body that has not ended.
size_t pendingBodies();

struct Conn {
  explicit Conn(tcp::socket s);
  ~Conn();

  beast::tcp_stream stream;
  beast::flat_buffer buf;  // bytes read past the current request stay here
  std::string peerIP;      // the client's address, for X-Forwarded-For
  // Cancels the upstream call in flight (connecting, waiting for the header or
  // reading the body) when the connection is aborted.
  asio::cancellation_signal cancelUpstream;
  net::Exchange* exchange = nullptr;  // the upstream reply being relayed, if any
  uint64_t relayGen = 0;              // bumped at the end of every relay (ends its watch)
  bool aborted = false;

  // The watch on the client while a reply is relayed (see watchClient): one
  // read of the socket, kept pending after the relay as the wait for the next
  // request, so that the same read serves both.
  struct ClientWatch {
    bool pending = false;
    bool peek = false;  // the wait-and-peek form: bytes were already buffered
    uint64_t gen = 0;   // relayGen when it began
    error_code ended;   // the client closed or failed after its relay
    // The connection's coroutine, waiting for the read (awaitNextRequest).
    asio::any_completion_handler<void(error_code)> waiter;
  } watch;
  // A reply went out before the request's body ended: the close waits briefly
  // for the client to stop sending, so that the reply is not lost to a reset.
  bool lingerOnClose = false;

  // The current request's body reads: their limits (set by the listener for
  // each request), whether this connection counts among the pending bodies,
  // and the timer that ends a read the client sends nothing for.
  BodyLimits bodyLimits;
  bool holdsBodySlot = false;
  asio::steady_timer bodyTimer;
  uint64_t bodyTimerGen = 0;
  bool bodyTimedOut = false;

  // Leaves the pending bodies' count; idempotent.
  void releaseBodySlot();

  // Closes the client socket and cancels the upstream exchange: Stop, or the
  // client went away mid-reply. Idempotent; call on the connection's strand.
  void abort();
};

// Reads the rest of the request body into out (appended). Bodies have no limit;
// out grows with the bytes that arrive, whatever length was declared. A body
// whose framing is broken (a bad chunk size) is answered 400 here, one that
// stalls past the body timeout 408, and one that finds the pending bodies at
// their cap 503; after any error the connection must close.
asio::awaitable<error_code> readBody(Conn& c, RequestParser& p, std::string& out);
// The rest of a request body read as it is sent upstream, a chunk at a time,
// for requests no stage needs whole; `first` holds bytes already read, given
// first. When the last byte is in, the client is watched again (see
// watchClient). failed() tells that the client, not the upstream, ended the
// exchange: the connection then closes without a reply.
class ClientBody : public net::BodySource {
 public:
  ClientBody(std::shared_ptr<Conn> c, RequestParser& p, std::string first = {})
      : c_(std::move(c)), p_(p), first_(std::move(first)) {}
  // The declared length; none for a chunked body, which goes on chunked.
  std::optional<uint64_t> length() const override {
    if (p_.chunked()) return std::nullopt;
    return p_.content_length().value_or(0);
  }
  asio::awaitable<net::Error> next(std::string& out) override;
  bool done() const override { return first_.empty() && p_.is_done(); }
  // The upstream answered or closed before the body ended: the pending read
  // ends (next() may go on later, on a new upstream connection).
  void interrupt() override;
  bool failed() const { return failed_; }

 private:
  std::shared_ptr<Conn> c_;
  RequestParser& p_;
  std::string first_;
  bool started_ = false;
  bool failed_ = false;
  bool interrupted_ = false;
};

// Bodies longer than this that no stage reads go upstream as they arrive.
inline constexpr size_t kStreamFrom = 64 * 1024;

// Whether a body is better streamed than read whole: more than one read
// brings its declared length. A chunked body tells only as it arrives (see
// readBodyUpTo).
bool worthStreaming(const RequestParser& p);

// Reads the body into out until it ends or out holds at least `limit` bytes: a
// chunked body that ends within one read goes on whole, with its length.
asio::awaitable<error_code> readBodyUpTo(Conn& c, RequestParser& p, std::string& out, size_t limit);

// Reads and drops the rest of a body the reply did not need. False when it was
// too large to drain or the read failed: then the connection must close.
asio::awaitable<bool> discardBody(Conn& c, RequestParser& p);

// The reply's status line and header block, with our framing fields added.
std::string replyHead(unsigned version, const reply::ReplyHead& head, std::string_view reason);

// A whole reply written in one go: status, Content-Type, body. Returns whether
// the connection may serve another request.
asio::awaitable<bool> writeSimple(Conn& c, const RequestParser& p, int status,
                                  std::string_view contentType, std::string_view body,
                                  reply::ReplyHead extra = {});

// True for a parse error of the request itself (not the client leaving).
bool malformed(const error_code& ec);

// The HTTP layer's own refusal of a request it cannot serve (400 malformed,
// 408 body timeout, 431 header too large, 503 too many pending bodies); the
// connection closes after it.
asio::awaitable<void> writeBadRequest(Conn& c, int status);

// Reads the next request's header: parsed from the bytes already buffered when
// they hold it, else read within the stream's expiry.
asio::awaitable<error_code> readHeader(Conn& c, RequestParser& p);

// Watches the client while an upstream reply is relayed: when the client
// closes its side, the connection is aborted (which cancels the upstream call).
// The watch is a read of the client's socket into the connection's buffer,
// which stays pending once the relay ended as the wait for the next request: a
// request costs one read of the client however long its reply takes, and no
// extra wake-up. Bytes the client sends meanwhile (its next request) end the
// watch, as they would any wait for readability; when bytes are already
// buffered, the watch waits for readability and peeks instead, so that they
// keep their order.
void watchClient(std::shared_ptr<Conn> c);

// Waits, without limit, for the next request's first bytes and keeps them in
// the read buffer: through the pending watch when there is one. False when the
// client closed instead (or the connection was aborted).
asio::awaitable<bool> awaitNextRequest(Conn& c);

}  // namespace kevo::srv
