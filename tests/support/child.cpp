#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kevo::testsupport {

namespace {

// posix_spawn rather than fork: the tests that start children run server
// threads, and a forked copy of those may only call exec.
pid_t spawn(std::vector<std::string>& argv, const std::string& cwd, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
  return pid;
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::string& cwd, bool announcesPort) {
  // Close-on-exec, so that children started at the same time by other threads
  // do not inherit (and hold open) this child's pipe.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  try {
    pid_ = spawn(argv, cwd, out[1]);
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  // The first line names the port; later output is drained so the child never blocks.
  std::string line;
  char ch;
  pollfd pfd{out[0], POLLIN, 0};
  while (announcesPort && ::poll(&pfd, 1, 10000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n')
    line += ch;
  std::thread([fd = out[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }).detach();
  if (!announcesPort) return;
  const auto colon = line.rfind(':');
  if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
    stop(SIGKILL);
    throw std::runtime_error(argv[0] + " did not report its port: " + line);
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

Child::~Child() {
  if (pid_ > 0) stop(SIGKILL);
}

int Child::stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace kevo::testsupport
