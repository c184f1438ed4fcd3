#pragma once
// A redis-server of a test's own: a free loopback port, a temporary directory,
// nothing saved to disk. Tests that need one skip when the program is missing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child.h"

namespace kevo::testsupport {

class RedisServer {
 public:
  // Picks the port and the directory; starts nothing.
  RedisServer();
  ~RedisServer();  // stops the server and removes the directory
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // The redis-server program is installed.
  static bool installed();
  // Starts (again) on the same port; true once it accepts connections. extra:
  // more command-line options, such as "--requirepass".
  bool start(const std::vector<std::string>& extra = {});
  void stop();

  uint16_t port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // redis://127.0.0.1:PORT/db
  std::string url(int db = 0) const;

 private:
  uint16_t port_;
  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
};

}  // namespace kevo::testsupport
