#pragma once
// The pooled outbound HTTP/1.1 client: every outbound call of the program (the
// reverse proxy, the summarizer, the control panel's probes) goes through it.
//
// Usage, inside a coroutine:
//
//   kevo::net::Request req{"POST", *kevo::net::parseUrl(url), std::move(fields), std::move(body)};
//   auto [err, ex] = co_await kevo::net::outboundClient().open(std::move(req), {});
//   if (err) { ... err.message ... }            // nothing arrived: answer 502
//   use(ex.status(), ex.header());               // status and headers first
//   std::string chunk;
//   while (!ex.done()) {
//     chunk.clear();
//     if (auto e = co_await ex.readSome(chunk)) break;   // cut mid-reply
//     send(chunk);                                       // as it arrives
//   }
//
// Failures are values (Error), never exceptions. Error messages name the
// destination as host:port and never contain credentials.
//
// Threading: HttpClient is thread-safe. Idle connections are pooled per
// io_context (the proxy runs one thread per io_context, so a pool is touched by
// one thread only and a request takes no shared lock); a connection is reused
// only on the io_context it was opened on. An Exchange is not thread-safe: use
// it, and call its cancel(), from one strand, the one of the coroutine that
// opened it. Pooled connections move freely between strands of the same
// io_context.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "kevoproxy/net/proxy_env.h"
#include "kevoproxy/net/url.h"

namespace kevo::net {

namespace http = boost::beast::http;

// A failure: code for programs, message for people (the 502 reply embeds it).
// Empty (false) on success.
struct Error {
  boost::system::error_code code;
  std::string message;
  explicit operator bool() const { return static_cast<bool>(code); }
};

// A request body sent as it is produced (a client's upload relayed while it
// arrives), so that it is never held whole. Sent with Content-Length: length(),
// or chunked when the length is not known.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::optional<uint64_t> length() const = 0;
  // Replaces out's contents with the next bytes: at least one unless done().
  // An Error ends the exchange (the connection closes, open() fails with it).
  virtual boost::asio::awaitable<Error> next(std::string& out) = 0;
  virtual bool done() const = 0;
  // Called while the body is being sent when the upstream answered or closed
  // before it ended: a pending next() completes soon with an Error. next() may
  // be called again afterwards (a retry on a new connection) and goes on from
  // where it stopped.
  virtual void interrupt() {}
};

struct Request {
  std::string method;  // "GET", "POST", ... sent as given
  Url url;             // destination; url.target is the request target
  // Sent as given, in order. Host is added from url.authority() when absent.
  // Content-Length is set from body (for a non-empty body, and for POST, PUT
  // and PATCH always); any Transfer-Encoding and Content-Length given here are
  // replaced, since the body is sent whole.
  http::fields headers;
  std::string body;
  // When set, the body comes from here instead (body stays empty). Must outlive
  // the open() call. It goes on a new connection or on a pooled one idle for
  // less than Limits::freshForStreamed; when a reused connection turns out
  // closed before any reply byte while only the body's first piece was sent,
  // the request is sent again on a new connection (the first piece is kept
  // until then). An upstream that answers before the body ended gets no more
  // of it: open() returns that answer.
  BodySource* bodySource = nullptr;
};

// How the TLS certificate of an https destination is checked.
enum class TlsMode {
  live,      // tlsSwitch: decided at open() from the live insecureTLS flag
  verify,    // system CA store, host name verification
  insecure,  // no verification (TLS still used, SNI still sent)
};

// tlsSwitch: true when the live insecureTLS flag is off at this instant, that
// is, when an exchange opened now verifies certificates. Lock-free.
bool tlsSwitch();

struct Options {
  TlsMode tls = TlsMode::live;
  // Limit on the whole exchange, from open() until the last body byte; zero
  // means none. On expiry the connection is closed and the pending call fails
  // with a timeout Error. (Callers: 150 s summarizer, 10 s probe, 60 s test chat;
  // the reverse proxy uses none.)
  std::chrono::milliseconds timeout{0};
  // Optional: emitting the signal behind this slot (any cancellation type)
  // aborts the call at whatever stage it is (resolving, connecting, TLS,
  // waiting for the header, reading the body) and closes its connection; the
  // pending call fails with a "cancelled" Error. Emit on the caller's strand.
  // The signal must outlive the open() call and the Exchange it yields.
  boost::asio::cancellation_slot cancel{};
  // Optional: when set, open() moves the request's body here before it returns
  // (sent or not), so that the caller can keep its capacity for the next body.
  // Must outlive the open() call.
  std::string* bodyBack = nullptr;
};

// One request/reply on one connection. Move-only. Destroying it before the
// reply was read completely closes the connection (so dropping an Exchange is
// how a caller abandons the upstream); a completely read keep-alive reply
// returns the connection to the idle pool.
class Exchange {
 public:
  Exchange();
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  ~Exchange();

  explicit operator bool() const { return impl_ != nullptr; }

  // The reply's status line and headers (informational 1xx replies are skipped).
  unsigned status() const;
  const http::response_header<>& header() const;

  // Appends the next decoded body bytes (chunked framing and Content-Length
  // already removed) to out, as soon as any arrive; may append nothing when a
  // read yielded only framing. After the last byte done() turns true. Returns
  // an Error when the connection failed, was cut, timed out or was cancelled;
  // the exchange is then finished and its connection closed.
  boost::asio::awaitable<Error> readSome(std::string& out);
  // Appends the body bytes to be had without waiting: those already received
  // and, on a plain connection, those the socket holds now. True when out grew.
  // A failure found here is the next readSome's.
  bool readNow(std::string& out);
  // Reads the rest of the body into out (convenience for whole-body callers).
  boost::asio::awaitable<Error> readAll(std::string& out);

  // The body was read completely (immediately true for HEAD, 1xx, 204, 304).
  bool done() const;
  // Trailer fields of a chunked reply; empty until done().
  const http::fields& trailers() const;

  // Closes the connection now; a pending readSome completes with an Error
  // (operation aborted). Call from the exchange's strand. Idempotent.
  void cancel();

  struct Impl;
  explicit Exchange(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct OpenResult {
  Error error;        // set: nothing usable arrived (connect, TLS, write, or the
                      // reply's header failed); exchange is empty
  Exchange exchange;  // set when error is empty
};

// A whole reply, for callers that want the body in one piece.
struct FetchResult {
  Error error;
  unsigned status = 0;
  http::response_header<> header;
  std::string body;
};

class HttpClient {
 public:
  struct Limits {
    std::size_t maxIdle = 100;                // idle connections, all destinations and pools
    std::chrono::seconds idleTimeout{90};     // then closed (a timer of the pool's io_context)
    std::chrono::seconds tlsHandshake{10};    // TLS handshake limit
    std::chrono::seconds connectTimeout{30};  // TCP connect limit (each address)
    // A streamed body's bytes cannot be had again, so it takes a pooled
    // connection only this fresh: an upstream's idle timeout is rarely shorter.
    std::chrono::milliseconds freshForStreamed{2000};
  };

  // Builds both TLS contexts (verifying with the system CA store; not
  // verifying) and reads the proxy variables once.
  HttpClient();
  HttpClient(Limits limits, ProxyEnv env);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req and waits for the reply's status and headers. Reuses an idle
  // connection to the same destination (scheme, host, port, TLS mode, proxy)
  // when one is left, else connects (through the environment proxy when one
  // applies: absolute-form targets for http, CONNECT for https). A reused
  // connection found closed by the peer before any reply byte is replaced by a
  // new one once (for any method: the peer closing an idle connection just as
  // it is reused is a race, not an answer).
  boost::asio::awaitable<OpenResult> open(Request req, Options opt = {});

  // open() + readAll(): the whole reply.
  boost::asio::awaitable<FetchResult> fetch(Request req, Options opt = {});

  // Idle connections now held (for tests and statistics).
  std::size_t idleCount() const;
  // Closes every idle connection.
  void closeIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide client, built on first use (thread-safe). The program calls
// it once at start so that the TLS contexts exist before any request.
HttpClient& outboundClient();

}  // namespace kevo::net
