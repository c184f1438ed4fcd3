#pragma once
// What the integration tests share: the mock upstream process, the real Server
// on an ephemeral loopback port, and a plain-socket HTTP client that sees the
// bytes exactly as the proxy sent them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kevo::itest {

// A child process whose first stdout line is "listening on HOST:PORT".
class Child {
 public:
  // argv[0] is the program; cwd empty keeps ours. Without announcesPort the
  // child's output is only drained.
  Child(std::vector<std::string> argv, const std::string& cwd = {}, bool announcesPort = true);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends sig and waits for the exit; returns the exit status (or 128+signal).
  int stop(int sig);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The mock upstream of tools/mock-upstream.
class Mock : public Child {
 public:
  Mock();
  // Its /_mock/stats: connections_open, connections_total, requests.
  std::map<std::string, int64_t> stats();
  // Waits until connections_open equals n; false after the deadline.
  bool waitOpen(int64_t n, std::chrono::milliseconds deadline);
};

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;  // a complete reply was read

  // First value of a header (case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One client connection over a blocking socket with a receive limit.
class Client {
 public:
  explicit Client(uint16_t port, std::chrono::milliseconds recvLimit = std::chrono::seconds(20));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view raw);
  // Reads one reply (the body whole).
  Reply read(bool headRequest = false);
  // Reads up to the end of one reply header; the body stays for readSome.
  Reply readHeader();
  // The next bytes as they arrive (the rest of a header read first); empty on
  // end of stream, error or the receive limit.
  std::string readSome();
  // Everything until the peer closes (or the receive limit).
  std::string readToClose();
  // True when the peer closed (or reset) within the limit.
  bool closedWithin(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string pending_;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The request bytes: request line, Host, the headers, Content-Length when a
  // body is given.
  std::string raw() const;
};

// One request on a new connection.
Reply call(uint16_t port, const Request& r);

// A loopback port with nothing listening on it.
uint16_t deadPort();

}  // namespace kevo::itest
