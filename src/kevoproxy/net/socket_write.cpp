/*
 * Sends a list of buffers over a TCP socket, first with a single non-blocking sendmsg and then,
 * only for what the kernel did not take, with an awaited async_write. The awaited part starts at
 * the byte where the first attempt stopped, so nothing is sent twice or left out. The memory
 * behind the buffers must stay valid until the coroutine ends.
 */
#include "kevoproxy/net/socket_write.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kevo::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// As many bytes as the socket takes now, never waiting; 0 when it takes none.
size_t sendNow(int fd, std::span<const asio::const_buffer> bufs, error_code& ec) {
  constexpr size_t kMaxPieces = 16;
  iovec iov[kMaxPieces];
  size_t pieces = 0;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    if (pieces == kMaxPieces) break;  // the rest goes with the awaited write
    iov[pieces++] = {const_cast<void*>(b.data()), b.size()};
  }
  if (pieces == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = pieces;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is no failure: ec stays clear, and the 0 returned makes writeWhole await
    // everything.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace

asio::awaitable<std::pair<error_code, size_t>> writeWhole(
    asio::ip::tcp::socket& s, std::span<const asio::const_buffer> bufs) {
  error_code ec;
  const size_t total = asio::buffer_size(bufs);
  const size_t sent = sendNow(s.native_handle(), bufs, ec);
  if (ec || sent == total) co_return std::pair{ec, sent};
  // The socket's buffer is full: the rest waits for room.
  std::vector<asio::const_buffer> rest;
  // With buffers of 10 and 20 bytes and 15 sent, the first is dropped, skip falls to 5, and the
  // second goes on from its byte 5.
  size_t skip = sent;
  for (const auto& b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto [wec, n] = co_await asio::async_write(s, rest, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{wec, sent + n};
}

}  // namespace kevo::net
