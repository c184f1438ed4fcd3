#pragma once
// A program started by a test, stopped when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kevo::testsupport {

// A child process whose first line of standard output is "listening on HOST:PORT".
// Throws std::runtime_error when it cannot be started or names no port.
class Child {
 public:
  // argv[0] is the program's path; an empty cwd keeps ours. Without
  // announcesPort the child's output is only drained.
  explicit Child(std::vector<std::string> argv, const std::string& cwd = {},
                 bool announcesPort = true);
  // Kills the child (SIGKILL) unless it was stopped.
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

}  // namespace kevo::testsupport
