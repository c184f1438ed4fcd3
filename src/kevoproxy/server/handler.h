#pragma once
// The request handler the listener serves: the router ("/health", redirects of
// unclean paths) and the proxy pipeline behind it. Internal to the server layer
// (includes Beast).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/server/http_conn.h"

namespace kevo::srv {

class Handler {
 public:
  // Serves the request whose header p holds (its body not read yet). Returns
  // whether the connection may serve another request.
  asio::awaitable<bool> serve(std::shared_ptr<Conn> c, RequestParser& p) const;
};

// A new handler for one listener run.
std::shared_ptr<const Handler> MakeHandler();

}  // namespace kevo::srv
