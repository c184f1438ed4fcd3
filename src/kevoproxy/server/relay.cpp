#include "kevoproxy/server/relay.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "kevoproxy/net/socket_write.h"
#include "kevoproxy/server/error_reply.h"
#include "kevoproxy/server/fault.h"
#include "kevoproxy/util/ascii.h"
#include "kevoproxy/util/buffer_pool.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/request_metrics.h"

namespace kevo::srv {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "TE",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header names a Connection field lists: they end at this hop too.
template <class Fields>
std::vector<std::string_view> connectionListed(const Fields& f) {
  std::vector<std::string_view> out;
  for (const auto& fld : f) {
    if (!ascii::equalsNoCase(fld.name_string(), "Connection")) continue;
    std::string_view v = fld.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      auto tok = trim(v.substr(0, comma));
      if (!tok.empty()) out.push_back(tok);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool hopByHop(std::string_view name, const std::vector<std::string_view>& listed) {
  for (auto h : kHopByHop)
    if (ascii::equalsNoCase(name, h)) return true;
  for (auto h : listed)
    if (ascii::equalsNoCase(name, h)) return true;
  return false;
}

asio::awaitable<bool> writeAll(Conn& c, std::span<const asio::const_buffer> bufs) {
  if (fault::fails()) co_return false;
  auto [ec, n] = co_await net::writeWhole(c.stream.socket(), bufs);
  co_return !ec;
}

asio::awaitable<bool> writeAll(Conn& c, std::string_view bytes) {
  const asio::const_buffer buf(bytes.data(), bytes.size());
  co_return co_await writeAll(c, std::span(&buf, 1));
}

// Ends this relay's watch of the client and forgets the exchange, on every way
// out. The watch's read stays pending: it is the wait for the next request.
struct RelayScope {
  Conn& c;
  ~RelayScope() {
    ++c.relayGen;
    c.exchange = nullptr;
  }
};

// The next piece of the upstream reply into chunk (emptied first); the fault hook
// may fail it as a reset would.
asio::awaitable<net::Error> nextChunk(net::Exchange& ex, std::string& chunk) {
  chunk.clear();
  if (fault::fails()) co_return net::Error{asio::error::connection_reset, "injected fault"};
  co_return co_await ex.readSome(chunk);
}

// A reply a filter holds whole (an edited JSON body): read to its end, then
// sent with its final Content-Length, whatever the client's HTTP version.
asio::awaitable<bool> relayHeld(Conn& conn, const RequestParser& cp, net::Exchange& ex,
                                reply::ReplyChain& chain, reply::ReplyHead& head,
                                UpstreamMetrics* metrics) {
  std::string body, chunk;
  while (!ex.done()) {
    const net::Error err = co_await nextChunk(ex, chunk);
    if (conn.aborted) co_return false;
    if (err) {
      // Nothing reached the client yet, but the reply is incomplete: close.
      if (metrics) metrics->upstreamErrors.fetch_add(1, std::memory_order_relaxed);
      conn.abort();
      co_return false;
    }
    if (!chunk.empty()) body.append(chain.write(chunk));
  }
  body.append(chain.finish());
  head.erase("Transfer-Encoding");
  head.set("Content-Length", std::to_string(body.size()));
  const bool keep = cp.keep_alive() && cp.is_done();
  if (!keep)
    head.set("Connection", "close");
  else if (cp.get().version() == 10)
    head.set("Connection", "keep-alive");
  const std::string headBytes = replyHead(cp.get().version(), head, ex.header().reason());
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(headBytes), asio::buffer(body)};
  if (!co_await writeAll(conn, std::span<const asio::const_buffer>(bufs))) co_return false;
  co_return keep;
}

// The proxy's own time between upstream bytes arriving and their first write
// to the client: marked while nothing was written yet, recorded once.
class FirstWriteTimer {
 public:
  void mark() {
    if (!done_) from_ = std::chrono::steady_clock::now();
  }
  void written() {
    if (done_) return;
    done_ = true;
    requestMetrics().beforeClient.observe(std::chrono::steady_clock::now() - from_);
  }

 private:
  std::chrono::steady_clock::time_point from_;
  bool done_ = false;
};

}  // namespace

http::fields forwardedFields(const http::fields& in, std::string_view peerIP) {
  auto listed = connectionListed(in);
  http::fields out;
  std::string xff;
  for (const auto& f : in) {
    auto name = f.name_string();
    if (hopByHop(name, listed)) continue;
    if (ascii::equalsNoCase(name, "X-Forwarded-For")) {
      if (!xff.empty()) xff += ", ";
      xff.append(f.value());
      continue;
    }
    out.insert(name, f.value());
  }
  if (!peerIP.empty()) {
    if (!xff.empty()) xff += ", ";
    xff.append(peerIP);
  }
  if (!xff.empty()) out.set("X-Forwarded-For", xff);
  return out;
}

asio::awaitable<bool> relay(std::shared_ptr<Conn> c, const RequestParser& cp, Forward fwd,
                            reply::ReplyChain& chain) {
  Conn& conn = *c;
  const auto& creq = cp.get();
  // Stopped while an earlier stage waited (a rewrite off the thread, the summary,
  // a leader's flight): nothing goes upstream for a client that is gone.
  if (conn.aborted) co_return false;
  // A body still arriving keeps the client socket readable: its source starts
  // the watch once the last byte is in.
  ClientBody* streamed = fwd.upload;
  fwd.req.bodySource = streamed;
  if (!streamed) watchClient(c);
  RelayScope scope{conn};
  UpstreamMetrics* const metrics = fwd.metrics;
  const auto sentAt = std::chrono::steady_clock::now();
  if (fwd.ready != std::chrono::steady_clock::time_point{})
    requestMetrics().beforeUpstream.observe(sentAt - fwd.ready);

  net::OpenResult opened;
  if (fault::fails()) {
    opened.error = {asio::error::connection_reset, "injected fault"};
  } else {
    std::string sent;
    opened = co_await net::outboundClient().open(
        std::move(fwd.req), {.cancel = conn.cancelUpstream.slot(), .bodyBack = &sent});
    bodyPool().give(std::move(sent));  // its capacity serves the next body on this thread
  }
  if (conn.aborted) co_return false;
  // The client stopped sending its body: nobody to answer.
  if (streamed && streamed->failed()) {
    conn.abort();
    co_return false;
  }

  if (opened.error && metrics) metrics->upstreamErrors.fetch_add(1, std::memory_order_relaxed);
  if (!opened.error && metrics)
    metrics->firstByte.observe(std::chrono::steady_clock::now() - sentAt);
  if (opened.error) {
    // Nothing reached the client yet: the proxy's 502 reply, through the filters.
    log::printf("upstream {}: {}", fwd.upstreamName, opened.error.message);
    auto r = unreachableReply(fwd.upstreamName, opened.error.message);
    reply::ReplyHead head = std::move(fwd.extra);
    head.status = r.status;
    head.set("Content-Type", "application/json");
    // The rest of a streamed body was never read: the connection cannot go on.
    if (!cp.is_done()) {
      head.set("Connection", "close");
      conn.lingerOnClose = true;
    }
    chain.writeHeader(head);
    std::string body(chain.write(r.body));
    body.append(chain.finish());
    const bool keep = co_await writeSimple(conn, cp, head.status, {}, body, std::move(head));
    co_return keep&& cp.is_done();
  }

  net::Exchange& ex = opened.exchange;
  conn.exchange = &ex;

  reply::ReplyHead head = std::move(fwd.extra);
  head.status = static_cast<int>(ex.status());
  {
    auto listed = connectionListed(ex.header());
    for (const auto& f : ex.header())
      if (!hopByHop(f.name_string(), listed))
        head.fields.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  chain.writeHeader(head);
  FirstWriteTimer firstWrite;
  firstWrite.mark();
  std::optional<GaugeHold> liveStream;
  if (head.get("Content-Type").starts_with("text/event-stream"))
    liveStream.emplace(counters().live_streams);

  const bool bodyless = creq.method() == http::verb::head || head.status / 100 == 1 ||
                        head.status == 204 || head.status == 304;
  // An upstream that answered before the streamed body ended gets none of the
  // rest, and the client's connection ends with this reply.
  if (!cp.is_done()) conn.lingerOnClose = true;
  if (head.bodyHeld && !bodyless) co_return co_await relayHeld(conn, cp, ex, chain, head, metrics);
  bool keep = cp.keep_alive() && cp.is_done();
  bool chunked = false;
  if (!bodyless && head.get("Content-Length").empty()) {
    if (creq.version() >= 11) {
      chunked = true;
      head.set("Transfer-Encoding", "chunked");
    } else {
      keep = false;  // the end of the body is the end of the connection
    }
  }
  if (!keep)
    head.set("Connection", "close");
  else if (creq.version() == 10)
    head.set("Connection", "keep-alive");

  std::string pendingHead = replyHead(creq.version(), head, ex.header().reason());
  std::string chunk;
  chunk.reserve(16 * 1024);
  // A reply of unknown length (a stream) shows its status at once, with the
  // first bytes when they came with it (one write, one wake-up of the client);
  // a sized one goes out with its first bytes in one write.
  const bool headNow = bodyless || ex.done() || (chunked && !ex.readNow(chunk));
  if (headNow) {
    if (!co_await writeAll(conn, std::string_view(pendingHead))) co_return false;
    firstWrite.written();
    pendingHead.clear();
  }

  char sizeLine[24];
  auto send = [&](std::string_view out) -> asio::awaitable<bool> {
    std::array<asio::const_buffer, 4> bufs;
    size_t n = 0;
    if (!pendingHead.empty()) bufs[n++] = asio::buffer(pendingHead);
    if (chunked) {
      int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", out.size());
      bufs[n++] = asio::buffer(sizeLine, static_cast<size_t>(len));
    }
    bufs[n++] = asio::buffer(out.data(), out.size());
    if (chunked) bufs[n++] = asio::buffer("\r\n", 2);
    bool ok = co_await writeAll(conn, std::span(bufs.data(), n));
    if (ok) firstWrite.written();
    pendingHead.clear();
    co_return ok;
  };

  // chunk may hold the first bytes already (read with the header).
  for (bool unsent = !chunk.empty(); unsent || !ex.done(); unsent = false) {
    if (!unsent) {
      const net::Error err = co_await nextChunk(ex, chunk);
      firstWrite.mark();
      if (conn.aborted) co_return false;
      if (err) {
        // The reply already started: the client gets a cut stream.
        if (metrics) metrics->upstreamErrors.fetch_add(1, std::memory_order_relaxed);
        conn.abort();
        co_return false;
      }
      if (chunk.empty()) continue;
    }
    auto out = chain.write(chunk);
    if (out.empty() && chunked && !pendingHead.empty()) {
      // The filters hold the first bytes: the status goes out now all the same.
      if (!co_await writeAll(conn, std::string_view(pendingHead))) co_return false;
      firstWrite.written();
      pendingHead.clear();
    }
    if (out.empty() || bodyless) continue;
    if (!co_await send(out)) {
      conn.abort();
      co_return false;
    }
  }

  std::string tail(chain.finish());
  if (!tail.empty() && !bodyless) {
    if (!co_await send(tail)) co_return false;
  }
  if (chunked) {
    std::string end = "0\r\n";
    for (const auto& f : ex.trailers()) {
      end.append(f.name_string());
      end += ": ";
      end.append(f.value());
      end += "\r\n";
    }
    end += "\r\n";
    if (!co_await writeAll(conn, std::string_view(end))) co_return false;
  } else if (!pendingHead.empty()) {
    if (!co_await writeAll(conn, std::string_view(pendingHead))) co_return false;
  }
  co_return keep;
}

}  // namespace kevo::srv
