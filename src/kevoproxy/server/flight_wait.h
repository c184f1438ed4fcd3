#pragma once
// A follower's wait for the request it coalesced with. Internal to the server
// layer (includes Asio).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kevoproxy/reply/response_cache.h"

namespace kevo::srv {

// Resumes once the flight has ended. The I/O thread serves other connections
// meanwhile: the wait is a timer of this coroutine's own executor, cancelled
// there when the leader ends the flight. No time limit: a leader always ends
// its flight, whatever way its request ends.
boost::asio::awaitable<void> waitFlight(std::shared_ptr<reply::Flight> f);

}  // namespace kevo::srv
