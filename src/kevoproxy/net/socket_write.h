#pragma once
// Writing to a TCP socket from a coroutine without a needless trip through the
// event loop. An awaited write that completes at once still goes through the
// loop (its completion is queued, and the loop polls the kernel before it runs
// it); most writes fit the socket's send buffer, so this one is tried right
// away and only what the socket did not take is awaited.

#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kevo::net {

// Writes every byte of bufs to s. Returns the error that ended it, if any, and
// the bytes written. Call on the socket's executor; no other write may be in
// progress on it.
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> writeWhole(
    boost::asio::ip::tcp::socket& s, std::span<const boost::asio::const_buffer> bufs);

}  // namespace kevo::net
