#include "kevoproxy/server/flight_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kevo::srv {

namespace asio = boost::asio;

boost::asio::awaitable<void> waitFlight(std::shared_ptr<reply::Flight> f) {
  struct Slot {
    explicit Slot(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false;
  };
  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
  // The leader's thread only posts to ours, and only while this wait exists:
  // a wait that is gone (its connection's loop destroyed) is not touched.
  f->onDone([weak = std::weak_ptr<Slot>(slot)] {
    if (auto s = weak.lock()) {
      auto ex = s->timer.get_executor();
      asio::post(ex, [s = std::move(s)] {
        s->woken = true;
        s->timer.cancel();
      });
    }
  });
  while (!slot->woken) co_await slot->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kevo::srv
