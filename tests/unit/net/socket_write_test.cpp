#include "kevoproxy/net/socket_write.h"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

namespace kevo::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connected loopback pair: `writer` on the test's io_context, `reader` a
// blocking socket read by a thread of the test.
struct Pair {
  asio::io_context ioc;
  tcp::socket writer{ioc};
  asio::io_context readerCtx;
  tcp::socket reader{readerCtx};

  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    // Small buffers both ways, so that a few hundred KB fill them.
    writer.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    reader.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  }

  // Writes pieces with writeWhole on the io_context; returns its result.
  std::pair<error_code, size_t> write(const std::vector<std::string>& pieces) {
    std::vector<asio::const_buffer> bufs;
    for (const auto& p : pieces) bufs.push_back(asio::buffer(p));
    std::pair<error_code, size_t> result;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { result = co_await writeWhole(writer, bufs); },
        asio::detached);
    ioc.run();
    ioc.restart();
    return result;
  }

  // Reads n bytes (or up to the end of the stream), after waiting `after`.
  std::string read(size_t n, std::chrono::milliseconds after) {
    std::this_thread::sleep_for(after);
    std::string got(n, '\0');
    error_code ec;
    const size_t m = asio::read(reader, asio::buffer(got), ec);
    got.resize(m);
    return got;
  }
};

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

TEST(WriteWhole, EveryByteArrivesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds readerDelay;  // the writer finds the socket full meanwhile
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(pattern(100 + i, static_cast<char>('a' + i % 20)));
  const Case cases[] = {
      {"one small piece: taken at once", {pattern(300, 'a')}, 0ms},
      {"head and body", {pattern(140, 'H'), pattern(1024, 'b')}, 0ms},
      {"empty pieces among them", {"", pattern(50, 'c'), "", pattern(60, 'd'), ""}, 0ms},
      {"more pieces than one system call takes", many, 0ms},
      {"far more than the socket holds: the rest awaited",
       {pattern(3000, 'e'), pattern(2 << 20, 'f'), pattern(777, 'g')},
       50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::string want;
    for (const auto& p : c.pieces) want += p;
    std::string got;
    std::thread reader([&] { got = pair.read(want.size(), c.readerDelay); });
    auto [ec, n] = pair.write(c.pieces);
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, want.size());
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
  }
}

TEST(WriteWhole, AClosedPeerIsAnErrorNotASignal) {
  Pair pair;
  pair.reader.set_option(asio::socket_base::linger(true, 0));  // close with a reset
  pair.reader.close();
  std::this_thread::sleep_for(20ms);
  // The first write may still be taken by the kernel; one after the reset fails.
  error_code ec;
  for (int i = 0; i < 3 && !ec; ++i) ec = pair.write({pattern(4096, 'x')}).first;
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      << ec.message();
}

}  // namespace
}  // namespace kevo::net
