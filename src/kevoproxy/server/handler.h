#pragma once
// The request handler the listener serves: the router ("/health", redirects of
// unclean paths) and the proxy pipeline behind it. Internal to the server layer
// (includes Beast).

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kevoproxy/server/http_conn.h"

namespace kevo::srv {

class Handler {
 public:
  // rewriters: the workers that rewrite large request bodies (the synchronous
  // chat and bridge stages), so that the I/O threads go on relaying meanwhile.
  explicit Handler(asio::thread_pool::executor_type rewriters) : rewriters_(rewriters) {}

  // Serves the request whose header p holds (its body not read yet). Returns
  // whether the connection may serve another request.
  asio::awaitable<bool> serve(std::shared_ptr<Conn> c, RequestParser& p) const;

 private:
  asio::thread_pool::executor_type rewriters_;
};

// A new handler for one listener run; rewriters must outlive its requests.
std::shared_ptr<const Handler> MakeHandler(asio::thread_pool::executor_type rewriters);

}  // namespace kevo::srv
