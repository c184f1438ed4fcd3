#include "kevoproxy/server/server.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/net/http_client.h"
#include "kevoproxy/server/access.h"
#include "kevoproxy/server/handler.h"
#include "kevoproxy/server/http_conn.h"
#include "kevoproxy/store/savings.h"
#include "kevoproxy/util/buffer_pool.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/text.h"

namespace kevo::srv {

using namespace srv;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr uint32_t kHeaderLimit = 1 << 20;
// How long Stop waits for the aborted connections' coroutines to unwind.
constexpr auto kStopDrainLimit = std::chrono::seconds(5);

// One listener run: its acceptor, handler and open connections.
struct Run {
  Run(asio::io_context& ctx, std::string a, std::chrono::milliseconds headerLimit)
      : ex(ctx.get_executor()), acceptor(ex), addr(std::move(a)), headerTimeout(headerLimit) {}

  asio::io_context::executor_type ex;  // the acceptor's (one thread)
  tcp::acceptor acceptor;
  std::shared_ptr<const Handler> handler;
  std::string addr;
  uint16_t port = 0;         // the port actually bound
  tcp protocol = tcp::v4();  // of the listener, and so of the connections it accepts
  const std::chrono::milliseconds headerTimeout;
  std::atomic<bool> stopping{false};
  std::unique_ptr<store::SavingsLoop> sampler;  // this run's savings sampler
  // Set when the accept loop has returned. Its last accept, cancelled by the
  // close, holds a socket of another io_context until it completes, so Stop
  // waits for it: the Server's destructor must not find it still queued.
  std::promise<void> acceptLoopEnded;

  std::mutex connMu;
  std::condition_variable connsGone;  // signalled as the last connection ends
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;

  // False when the run is stopping: the connection is not served.
  bool add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(connMu);
    if (stopping) return false;
    conns.emplace(c.get(), c);
    return true;
  }
  // True when c was the last open connection.
  bool remove(Conn* c) {
    std::lock_guard lk(connMu);
    conns.erase(c);
    if (!conns.empty()) return false;
    connsGone.notify_all();
    return true;
  }
  // Waits until every connection's coroutine has let go of its socket, so that
  // nothing of this run is left running when its I/O threads are torn down.
  // False when some connection was still busy at the deadline (a summarizer
  // call it cannot be cut from, say).
  bool waitConnsGone(std::chrono::milliseconds limit) {
    std::unique_lock lk(connMu);
    return connsGone.wait_for(lk, limit, [this] { return conns.empty(); });
  }
  // Aborts every open connection, each on its own thread.
  void abortAll() {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lk(connMu);
      for (auto& [k, c] : conns) all.push_back(c);
    }
    for (auto& c : all) asio::post(c->stream.get_executor(), [c] { c->abort(); });
  }
};

// One connection's failure: logged once with its peer and counted; the
// connection closes, the process and the other connections go on.
void connectionFailed(std::string_view peer, std::string_view what) {
  counters().connection_failures.fetch_add(1, std::memory_order_relaxed);
  log::printf("connection from {}: {}", peer, what);
}

// Hands memory freed by a burst of requests back to the system once the last
// connection closed. The allocator keeps freed chunks inside its per-thread
// heaps (only the top of a heap is ever returned), so without this the resident
// size stays at every burst's high-water mark and creeps up from one burst to
// the next although nothing is kept. At most once per 200 ms; a close within
// that time is served by one deferred trim, so a burst's end is never skipped.
void releaseFreedMemory(const asio::any_io_executor& ex) {
#ifdef __GLIBC__
  using namespace std::chrono;
  static std::atomic<int64_t> lastMs{0};
  static std::atomic<bool> deferred{false};
  constexpr int64_t kInterval = 200;
  auto nowMs = [] {
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  const int64_t now = nowMs();
  int64_t prev = lastMs.load(std::memory_order_relaxed);
  if (now - prev >= kInterval && lastMs.compare_exchange_strong(prev, now)) {
    ::malloc_trim(0);
    return;
  }
  if (deferred.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(ex, milliseconds(kInterval));
  timer->async_wait([timer, nowMs](const error_code& ec) {
    deferred = false;
    if (ec) return;
    lastMs = nowMs();
    ::malloc_trim(0);
  });
#else
  (void)ex;
#endif
}

// Body-sized buffers (1 MiB and more) always come straight from the system and
// go back when freed. By default the allocator raises that threshold after the
// first large free, and then keeps such buffers in per-thread heaps whose free
// top it never returns (malloc_trim only trims the main heap's top).
// Below that size, freed memory stays in the heaps up to 2 MiB: handing
// back the 64 KB read buffers after every request made the next one touch
// fresh pages. What a burst leaves is given back once the last connection
// closes (releaseFreedMemory).
void keepLargeBuffersOutOfTheHeaps() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  });
#endif
}

// Runs one I/O thread's loop until it is stopped. An exception thrown inside a
// completion handler (outside any connection's coroutine) unwinds run(): that
// handler's work is lost, but the thread resumes with everything else.
void runLoop(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      connectionFailed("an I/O thread", e.what());
    } catch (...) {
      connectionFailed("an I/O thread", "unknown exception");
    }
  }
}

// A reply sent while the client was still sending its body: closing now, with
// its bytes unread, would reset the connection and could destroy the reply
// before the client read it. The client's bytes are dropped until it closes,
// for a short while and a bounded amount.
asio::awaitable<void> lingerBeforeClose(Conn& c) {
  constexpr auto kLingerTime = std::chrono::seconds(2);
  constexpr size_t kLingerBytes = 1 << 20;
  char scratch[4096];
  c.stream.expires_after(kLingerTime);
  for (size_t total = 0; total < kLingerBytes;) {
    auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch), tuple);
    if (ec || c.aborted) break;
    total += n;
  }
  c.stream.expires_never();
}

// The body limits of a request: the live settings, unless the server's options
// replace them.
BodyLimits bodyLimitsFor(const ServerOptions& o) {
  BodyLimits l;
  if (o.bodyTimeout && o.maxPendingBodies) {
    l.timeout = *o.bodyTimeout;
    l.maxPending = *o.maxPendingBodies;
    return l;
  }
  const Settings s = live().settings;
  l.timeout = o.bodyTimeout.value_or(std::chrono::seconds(s.bodyTimeoutSeconds));
  l.maxPending = o.maxPendingBodies.value_or(static_cast<size_t>(s.maxPendingBodies));
  return l;
}

// The connection's coroutine: read a header (within the run's header timeout),
// handle, write, and
// again while the client keeps the connection alive. A body that stalls is cut
// by the body timeout (http_conn.h); replies and the idle wait between
// requests have no limit.
// threadConns counts the open connections of the thread it runs on (counted
// by the acceptor before it starts): its kept body buffers go once it has none.
asio::awaitable<void> serveConnection(std::shared_ptr<Run> run, std::shared_ptr<Conn> c,
                                      ServerOptions opts, std::atomic<size_t>& threadConns) {
  const GaugeHold counted(counters().open_client_connections);
  try {
    for (bool first = true;; first = false) {
      if (!first && c->buf.size() == 0 && !co_await awaitNextRequest(*c)) break;
      RequestParser p;
      p.header_limit(kHeaderLimit);
      p.body_limit(boost::none);
      c->stream.expires_after(run->headerTimeout);
      const error_code ec = co_await readHeader(*c, p);
      if (ec) {
        if (!c->aborted && p.refusal())
          co_await writeBadRequest(*c, p.refusal());
        else if (!c->aborted && ec == http::error::header_limit)
          co_await writeBadRequest(*c, 431);
        else if (!c->aborted && malformed(ec))
          co_await writeBadRequest(*c, 400);
        break;
      }
      c->stream.expires_never();
      if (!p.is_done()) c->bodyLimits = bodyLimitsFor(opts);
      bool keep = co_await run->handler->serve(c, p);
      c->releaseBodySlot();
      if (!keep || c->aborted) break;
    }
  } catch (const std::exception& e) {
    connectionFailed(c->peerIP, e.what());
  } catch (...) {
    connectionFailed(c->peerIP, "unknown exception");
  }
  error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (c->lingerOnClose && !c->aborted) co_await lingerBeforeClose(*c);
  c->stream.socket().close(ec);
  if (threadConns.fetch_sub(1, std::memory_order_relaxed) == 1) bodyPool().clear();
  const bool last = run->remove(c.get());
  auto ex = c->stream.get_executor();
  c.reset();
  if (last) releaseFreedMemory(ex);
}

std::string listenError(const std::string& addr, std::string_view op, const error_code& ec) {
  return "listen tcp " + addr + ": " + std::string(op) + ": " + ec.message();
}

}  // namespace

struct Server::Impl {
  // One io_context per thread, like one event loop per worker: a connection
  // lives on one thread, so its completions never hop between threads. At
  // least two, so that a serving failure can be handled off the acceptor's.
  explicit Impl(ServerOptions o) : opts(o) {
    keepLargeBuffersOutOfTheHeaps();
    unsigned n = std::max(2u, opts.threads ? opts.threads : std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      ctxs.push_back(std::make_unique<asio::io_context>(1));
      works.push_back(asio::make_work_guard(*ctxs.back()));
      openConns.push_back(std::make_unique<std::atomic<size_t>>(0));
    }
    for (auto& c : ctxs) threads.emplace_back([ctx = c.get()] { runLoop(*ctx); });
  }

  ServerOptions opts;
  // Large request bodies are rewritten here, off the I/O threads: one worker
  // per two cores, at most two, so that rewrites never take every core.
  asio::thread_pool rewriters{
      std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 1u, 2u)};
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  std::vector<std::thread> threads;
  // Each I/O thread's open connections, for the acceptor's choice.
  std::vector<std::unique_ptr<std::atomic<size_t>>> openConns;

  std::mutex mu;  // guards run and addr; taken before the settings lock
  std::shared_ptr<Run> run;
  std::string addr;

  std::string start();
  void stop();
  asio::awaitable<void> serve(std::shared_ptr<Run> r);
  void servingEnded(const std::shared_ptr<Run>& r);
};

std::string Server::Impl::start() {
  std::lock_guard lk(mu);
  if (run) return {};
  const auto cfg = liveConfig();
  if (auto e = LoadErr())
    return "refusing to start: " + *e +
           " (a half-parsed config drops the auth token; fix or delete config.json to run on "
           "defaults)";
  if (auto e = ValidateUpstreams(*cfg); !e.empty()) return e;

  std::string address = ListenAddr(cfg->host, cfg->port);
  int64_t port = opts.listenPort ? int64_t(*opts.listenPort) : cfg->port;
  if (port < 0 || port > 65535)
    return "listen tcp: address " + std::to_string(port) + ": invalid port";

  error_code ec;
  tcp::endpoint ep;
  auto ip = asio::ip::make_address(cfg->host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(*ctxs[0]);
    auto found = resolver.resolve(cfg->host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty())
      return "listen tcp " + address + ": lookup " + cfg->host + ": " + ec.message();
    ep = found.begin()->endpoint();
  }

  auto r = std::make_shared<Run>(*ctxs[0], address, opts.headerTimeout);
  r->protocol = ep.protocol();
  r->acceptor.open(ep.protocol(), ec);
  if (ec) return listenError(address, "socket", ec);
  r->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6()) r->acceptor.set_option(asio::ip::v6_only(false), ec);
  r->acceptor.bind(ep, ec);
  if (ec) return listenError(address, "bind", ec);
  r->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, "listen", ec);
  r->port = r->acceptor.local_endpoint(ec).port();
  if (opts.listenPort) r->addr = ListenAddr(cfg->host, r->port);

  r->handler = MakeHandler(rewriters.get_executor());
  r->sampler = std::make_unique<store::SavingsLoop>();
  run = r;
  addr = r->addr;

  log::printf("KEVO-proxy on http://{}  upstreams: {}", addr,
              text::table(redactedUpstreams(cfg->upstreams)));
  if (!ep.address().is_loopback() && cfg->authToken.empty())
    log::printf(
        "warning: {} is reachable from other machines and no authToken is set: anyone who can "
        "connect can use the upstreams and the keys they receive; set authToken or listen on "
        "127.0.0.1",
        addr);
  asio::co_spawn(r->ex, serve(r), [r](std::exception_ptr) { r->acceptLoopEnded.set_value(); });
  return {};
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Run> r) {
  asio::steady_timer backoff(r->ex);
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await r->acceptor.async_accept(tuple);
    if (ec) {
      if (r->stopping) co_return;  // Stop closed the listener: a normal end
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        // Out of descriptors or memory for a moment: wait and try again.
        backoff.expires_after(delay);
        co_await backoff.async_wait(tuple);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      log::printf("listen {}: {}", r->addr, ec.message());
      // Off the acceptor's thread: Stop may hold mu while it waits for that thread.
      asio::post(*ctxs[1], [this, r] { servingEnded(r); });
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    // The thread with the fewest open connections serves it; on a tie the
    // acceptor's own (the first), which is awake for it already: handing a
    // connection to a sleeping thread costs its first reply that thread's
    // wake-up.
    size_t pick = 0;
    for (size_t i = 1; i < ctxs.size(); ++i)
      if (openConns[i]->load(std::memory_order_relaxed) <
          openConns[pick]->load(std::memory_order_relaxed))
        pick = i;
    std::shared_ptr<Conn> c;
    if (pick == 0) {
      c = std::make_shared<Conn>(std::move(sock));
    } else {
      error_code mec;
      const auto fd = sock.release(mec);
      if (mec) continue;  // closed with the failure
      tcp::socket moved(*ctxs[pick]);
      moved.assign(r->protocol, fd, mec);
      if (mec) {
        ::close(fd);
        continue;
      }
      c = std::make_shared<Conn>(std::move(moved));
    }
    if (!r->add(c)) continue;
    auto ex = c->stream.get_executor();
    openConns[pick]->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(ex, serveConnection(r, c, opts, *openConns[pick]), asio::detached);
  }
}

void Server::Impl::servingEnded(const std::shared_ptr<Run>& r) {
  std::lock_guard lk(mu);
  if (run != r) return;
  r->stopping = true;
  r->abortAll();
  // The final sample is file work: off this I/O thread.
  std::thread([s = std::move(r->sampler)] {}).detach();
  run.reset();
  addr.clear();
}

void Server::Impl::stop() {
  std::lock_guard lk(mu);
  if (!run) return;
  auto r = std::move(run);
  addr.clear();
  r->stopping = true;
  // Close the listener on its thread and wait, so that the port is free when
  // Stop returns (a Restart binds it again at once).
  std::promise<void> closed;
  asio::post(r->ex, [&] {
    error_code ec;
    r->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  r->acceptLoopEnded.get_future().wait();
  r->abortAll();
  if (!r->waitConnsGone(kStopDrainLimit))
    log::printf("listener {} stopped; some connections were still closing", r->addr);
  r->sampler.reset();  // takes the final sample
  log::flush();
}

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(opts)) {}

Server::~Server() {
  impl_->stop();
  impl_->works.clear();
  for (auto& c : impl_->ctxs) c->stop();
  for (auto& t : impl_->threads) t.join();
  // A rewrite still running resumes its request on a stopped context, which
  // must still exist.
  impl_->rewriters.join();
  // Idle upstream connections may be bound to these io_contexts: close them
  // while they still exist.
  net::outboundClient().closeIdle();
  // Handlers still queued (a connection that did not unwind in time) may hold
  // the run, whose acceptor lives on the first context: destroy the others
  // first, so that no socket outlives the context it belongs to.
  while (!impl_->ctxs.empty()) impl_->ctxs.pop_back();
}

std::string Server::Start() {
  return impl_->start();
}
void Server::Stop() {
  impl_->stop();
}
std::string Server::Restart() {
  Stop();
  return Start();
}

bool Server::Running() {
  std::lock_guard lk(impl_->mu);
  return impl_->run != nullptr;
}

int64_t Server::Port() {
  std::lock_guard lk(impl_->mu);
  return liveConfig()->port;
}

std::string Server::Addr() {
  std::lock_guard lk(impl_->mu);
  return impl_->addr;
}

uint16_t Server::BoundPort() {
  std::lock_guard lk(impl_->mu);
  return impl_->run ? impl_->run->port : 0;
}

Stats Server::Snapshot() {
  bool running = Running();
  std::string a = Addr();
  return statsSnapshot(running, std::move(a));
}

}  // namespace kevo::srv
