/*
 * Keeps a byte count and a queue of waiting coroutines under one mutex. enter books its bytes at
 * once, or queues a Waiter and sleeps on a timer that never expires by itself. Releasing a Ticket
 * runs leave, whose grantLocked books bytes for waiters from the front and cancels their timers to
 * wake them. Bytes are booked before the waiter resumes, so no newcomer can take them in between.
 */
#include "kevoproxy/server/rewrite_admission.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kevo::srv {

namespace asio = boost::asio;

struct RewriteAdmission::Waiter {
  Waiter(const asio::any_io_executor& ex, size_t bytes)
      : timer(ex, asio::steady_timer::time_point::max()), bytes(bytes) {}
  asio::steady_timer timer;  // touched on its own executor only
  const size_t bytes;
  std::atomic<bool> granted{false};
};

RewriteAdmission::Ticket& RewriteAdmission::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    bytes_ = o.bytes_;
    o.owner_ = nullptr;
  }
  return *this;
}

void RewriteAdmission::Ticket::release() {
  if (!owner_) return;
  owner_->leave(bytes_);
  owner_ = nullptr;
}

asio::awaitable<RewriteAdmission::Ticket> RewriteAdmission::enter(size_t bytes) {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes);
  bool now = false;
  {
    std::lock_guard lk(mu_);
    // The empty-queue test keeps small newcomers from overtaking: with a cap of 64, 60 held and a
    // 10 waiting, a 2 queues although 62 would fit.
    now = queue_.empty() && fitsLocked(bytes);
    if (now) {
      held_ += bytes;
    } else {
      queue_.push_back(w);
    }
  }
  if (now) co_return Ticket(this, bytes);

  // Destroyed while waiting: out of the queue, or its grant given back.
  struct Abandon {
    RewriteAdmission& a;
    const std::shared_ptr<Waiter>& w;
    bool taken = false;
    ~Abandon() {
      if (taken) return;
      std::lock_guard lk(a.mu_);
      if (w->granted) {
        a.held_ -= w->bytes;
      } else {
        std::erase(a.queue_, w);
      }
      a.grantLocked();  // those behind it may fit now
    }
  } abandon{*this, w};
  while (!w->granted) co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The Ticket carries the booking from here; with this unset, ~Abandon would subtract the same
  // bytes again.
  abandon.taken = true;
  co_return Ticket(this, bytes);
}

void RewriteAdmission::leave(size_t bytes) {
  std::lock_guard lk(mu_);
  held_ -= bytes;
  grantLocked();
}

void RewriteAdmission::grantLocked() {
  while (!queue_.empty() && fitsLocked(queue_.front()->bytes)) {
    std::shared_ptr<Waiter> w = std::move(queue_.front());
    queue_.pop_front();
    held_ += w->bytes;
    w->granted = true;
    // Posted because the timer belongs to the waiter's executor; w keeps it alive even if the
    // waiting coroutine is destroyed first.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

size_t RewriteAdmission::heldBytes() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t RewriteAdmission::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

RewriteAdmission& rewriteAdmission() {
  static RewriteAdmission a(kRewriteAdmittedBytes);
  return a;
}

}  // namespace kevo::srv
