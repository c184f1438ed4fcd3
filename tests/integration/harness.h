#pragma once
// What the integration tests share: the mock upstream process, the real Server
// on an ephemeral loopback port, and a plain-socket HTTP client that sees the
// bytes exactly as the proxy sent them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/free_port.h"
#include "support/mock_upstream.h"
#include "support/wait_for.h"

namespace kevo::itest {

using testsupport::Child;
using testsupport::freePort;
using testsupport::waitFor;

// The mock upstream, with its own counters.
class Mock : public testsupport::MockUpstream {
 public:
  using MockUpstream::MockUpstream;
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

// True when something accepts connections on the loopback port.
bool listening(uint16_t port);

// A whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// The kevo-proxy program run headless from a fresh directory of its own, so that
// config.json, the archive and the log file beside it belong to one test alone.
class Program {
 public:
  // Makes the directory (named after `name`) and picks the listening port.
  explicit Program(std::string_view name);
  // Stops the program and removes its directory.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Writes config.json and starts the program (headless, with `args` after
  // --headless); true once it accepts connections (within 10 s).
  bool start(const std::string& configJson, const std::vector<std::string>& args = {});
  // Sends sig and waits for the exit; returns the exit status (or 128+signal).
  int stop(int sig) { return child_->stop(sig); }

  // POSTs a JSON body asking the mock to echo it: the body as the upstream received
  // it ("<no echo>" when the reply is not an echo), with the reply.
  std::pair<std::string, Reply> echoed(const std::string& body, const std::string& target) const;

  std::string log() const;
  // The log once it holds `line` (the program writes its log in batches, and its
  // start-up lines after it accepts), or as it stands after 10 s.
  std::string logWith(std::string_view line) const;

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace kevo::itest
