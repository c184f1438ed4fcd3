#include "kevoproxy/share/redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kevo::share {
namespace {

using Clock = std::chrono::steady_clock;

// The pause before the next attempt to connect: from 100 ms, doubled each time, at
// most 5 s.
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};
// A connection that does not complete within this is given up and tried again.
constexpr std::chrono::milliseconds kConnectLimit{1000};
// A call over its limit when nothing came from the server for this long: it
// hangs, and the connection is made again. A busy machine makes single calls
// late; only silence this long ends the connection (and the sharing, for a while).
constexpr std::chrono::milliseconds kSilenceBeforeReconnect{1000};

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::text;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// hiredis' event hooks on the socket of one context: it asks to watch for reading
// or writing, and the watch calls it back when the socket is ready. The socket
// stays hiredis' own (released, never closed, here).
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& io, redisAsyncContext* ac) : socket(io, ac->c.fd), ac(ac) {}

  asio::posix::stream_descriptor socket;
  redisAsyncContext* ac;
  bool alive = true;  // false once hiredis cleaned up: ac is gone
  bool wantRead = false, wantWrite = false;
  bool reading = false, writing = false;

  void armRead() {
    if (!alive || !wantRead || reading) return;
    reading = true;
    socket.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](boost::system::error_code ec) {
                        self->reading = false;
                        if (ec || !self->alive || !self->wantRead) return;
                        redisAsyncHandleRead(self->ac);
                        self->armRead();
                      });
  }
  void armWrite() {
    if (!alive || !wantWrite || writing) return;
    writing = true;
    socket.async_wait(asio::posix::stream_descriptor::wait_write,
                      [self = shared_from_this()](boost::system::error_code ec) {
                        self->writing = false;
                        if (ec || !self->alive || !self->wantWrite) return;
                        redisAsyncHandleWrite(self->ac);
                        self->armWrite();
                      });
  }

  static Watch* of(void* p) { return static_cast<std::shared_ptr<Watch>*>(p)->get(); }
  static void addRead(void* p) {
    Watch* w = of(p);
    w->wantRead = true;
    w->armRead();
  }
  static void delRead(void* p) { of(p)->wantRead = false; }
  static void addWrite(void* p) {
    Watch* w = of(p);
    w->wantWrite = true;
    w->armWrite();
  }
  static void delWrite(void* p) { of(p)->wantWrite = false; }
  static void cleanup(void* p) {
    auto* holder = static_cast<std::shared_ptr<Watch>*>(p);
    Watch* w = holder->get();
    w->alive = false;
    boost::system::error_code ignored;
    w->socket.cancel(ignored);
    w->socket.release();
    delete holder;  // the pending waits keep the watch until they end
  }

  static void attach(const std::shared_ptr<Watch>& w) {
    redisAsyncContext* ac = w->ac;
    ac->ev.data = new std::shared_ptr<Watch>(w);
    ac->ev.addRead = addRead;
    ac->ev.delRead = delRead;
    ac->ev.addWrite = addWrite;
    ac->ev.delWrite = delWrite;
    ac->ev.cleanup = cleanup;
  }
};

}  // namespace

struct RedisClient::Impl {
  Impl(RedisClient& owner, RedisUrl url)
      : owner(owner), url(std::move(url)), retry(io), connectTimer(io) {}

  // One pipeline in flight.
  struct Call {
    explicit Call(asio::io_context& io) : timer(io) {}
    std::function<void(RedisResult)> done;
    std::vector<RedisReply> replies;
    size_t expected = 0;
    bool finished = false;
    asio::steady_timer timer;

    void finish(RedisResult r) {
      if (finished) return;
      finished = true;
      timer.cancel();
      done(std::move(r));
    }
  };

  RedisClient& owner;
  RedisUrl url;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  // Everything below: the client's thread only.
  redisAsyncContext* ac = nullptr;
  bool handshaking = false;
  asio::steady_timer retry;
  asio::steady_timer connectTimer;
  std::chrono::milliseconds pause = kFirstPause;
  Clock::time_point lastReply{};  // when the server last answered anything
  StateFn stateChange;
  bool stopping = false;
  int told = -1;  // the state last told: none yet, down (0) or up (1)

  static Impl* of(const redisAsyncContext* c) { return static_cast<Impl*>(c->data); }

  void setReady(bool up, const std::string& why) {
    owner.ready_.store(up);
    // Told once per change (and the first failure); a failed attempt while down is
    // not news.
    const int now = up ? 1 : 0;
    if (told == now || stopping) return;
    told = now;
    if (stateChange) stateChange(up, why);
  }

  void connect() {
    if (stopping) return;
    redisAsyncContext* c = redisAsyncConnect(url.host.c_str(), url.port);
    if (!c || c->err) {
      const std::string why = c ? c->errstr : "out of memory";
      if (c) redisAsyncFree(c);
      return lost(why);
    }
    ac = c;
    ac->data = this;
    Watch::attach(std::make_shared<Watch>(io, ac));
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
      Impl* self = of(c);
      // A failed connect is freed by hiredis right after this callback.
      if (status != REDIS_OK && self->ac == c) {
        self->ac = nullptr;
        self->lost(c->errstr);
      }
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int) {
      Impl* self = of(c);
      if (self->ac != c) return;  // dropped on purpose: already handled
      self->ac = nullptr;
      self->lost(c->err ? c->errstr : "connection closed");
    });
    handshake();
    connectTimer.expires_after(kConnectLimit);
    connectTimer.async_wait([this, c](boost::system::error_code ec) {
      if (!ec && ac == c && handshaking) drop("no answer within a second");
    });
  }

  // AUTH and SELECT (as needed) and a PING, before any call goes out.
  void handshake() {
    std::vector<RedisCommand> cmds;
    if (!url.password.empty()) {
      if (url.user.empty())
        cmds.push_back({"AUTH", url.password});
      else
        cmds.push_back({"AUTH", url.user, url.password});
    }
    if (url.db != 0) cmds.push_back({"SELECT", std::to_string(url.db)});
    cmds.push_back({"PING"});
    handshaking = true;
    redisAsyncContext* c = ac;
    issue(std::move(cmds), [this, c](RedisResult r) {
      if (ac != c) return;
      handshaking = false;
      connectTimer.cancel();
      if (!r) return drop("no answer to the handshake");
      for (const RedisReply& reply : *r)
        if (reply.isError()) return drop("refused: " + reply.text);
      pause = kFirstPause;
      lastReply = Clock::now();
      setReady(true, {});
    });
  }

  // Frees the context (its calls fail) and connects again later.
  void drop(const std::string& why) {
    redisAsyncContext* c = ac;
    ac = nullptr;
    if (c) redisAsyncFree(c);
    lost(why);
  }

  void lost(const std::string& why) {
    handshaking = false;
    connectTimer.cancel();
    setReady(false, why);
    if (stopping) return;
    retry.expires_after(pause);
    pause = std::min(pause * 2, kLongestPause);
    retry.async_wait([this](boost::system::error_code ec) {
      if (!ec && !ac) connect();
    });
  }

  static void onReply(redisAsyncContext*, void* r, void* priv) {
    std::unique_ptr<std::shared_ptr<Call>> holder(static_cast<std::shared_ptr<Call>*>(priv));
    Call& call = **holder;
    if (!r) return call.finish(std::nullopt);  // the context went
    if (call.finished) return;
    call.replies.push_back(convert(static_cast<redisReply*>(r)));
    if (call.replies.size() == call.expected) call.finish(std::move(call.replies));
  }

  // Sends on the live context, whatever the state (the handshake uses it).
  void issue(std::vector<RedisCommand> commands, std::function<void(RedisResult)> done) {
    auto call = std::make_shared<Call>(io);
    // Any reply tells the server is alive.
    call->done = [this, done = std::move(done)](RedisResult r) {
      if (r) lastReply = Clock::now();
      done(std::move(r));
    };
    call->expected = commands.size();
    if (!ac || commands.empty()) return call->finish(std::nullopt);
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const RedisCommand& cmd : commands) {
      argv.clear();
      lens.clear();
      for (const std::string& a : cmd) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      auto* holder = new std::shared_ptr<Call>(call);
      if (redisAsyncCommandArgv(ac, onReply, holder, static_cast<int>(argv.size()), argv.data(),
                                lens.data()) != REDIS_OK) {
        delete holder;
        return call->finish(std::nullopt);
      }
    }
    redisAsyncContext* c = ac;
    call->timer.expires_after(owner.limit_);
    call->timer.async_wait(
        [this, c, weak = std::weak_ptr<Call>(call)](boost::system::error_code ec) {
          auto call = weak.lock();
          if (ec || !call || call->finished) return;
          call->finish(std::nullopt);
          if (ac == c && Clock::now() - lastReply > kSilenceBeforeReconnect)
            drop("no answer for a second");
        });
  }
};

RedisClient::RedisClient(RedisUrl url, std::chrono::milliseconds callLimit, StateFn onState)
    : impl_(std::make_unique<Impl>(*this, std::move(url))), limit_(callLimit) {
  impl_->stateChange = std::move(onState);
  asio::post(impl_->io, [this] { impl_->connect(); });
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RedisClient::~RedisClient() {
  std::promise<void> stopped;
  asio::post(impl_->io, [this, &stopped] {
    impl_->stopping = true;
    impl_->retry.cancel();
    impl_->drop("stopping");
    impl_->work.reset();
    stopped.set_value();
  });
  stopped.get_future().wait();
  impl_->thread.join();
}

void RedisClient::send(std::vector<RedisCommand> commands, std::function<void(RedisResult)> done) {
  // Down: fail here, without a hop to the client's thread.
  if (!ready()) return done(std::nullopt);
  asio::post(impl_->io, [this, commands = std::move(commands), done = std::move(done)]() mutable {
    if (!ready()) return done(std::nullopt);
    impl_->issue(std::move(commands), std::move(done));
  });
}

asio::awaitable<RedisResult> RedisClient::call(std::vector<RedisCommand> commands) {
  if (!ready()) co_return std::nullopt;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RedisResult)>(
      [this](auto handler, std::vector<RedisCommand> commands) {
        auto ex = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        send(std::move(commands), [shared, ex](RedisResult r) {
          asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(commands));
}

asio::any_io_executor RedisClient::executor() {
  return impl_->io.get_executor();
}

RedisResult RedisClient::callWaiting(std::vector<RedisCommand> commands) {
  auto result = std::make_shared<std::promise<RedisResult>>();
  auto future = result->get_future();
  send(std::move(commands), [result](RedisResult r) { result->set_value(std::move(r)); });
  return future.get();
}

}  // namespace kevo::share
