/*
 * Runs a redis-server that belongs to one object. The constructor picks the port and creates the
 * directory, start() launches the program and polls until it accepts a connection, and stop() ends
 * it. Port and directory outlast a stop, so a later start() serves the same url().
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "support/free_port.h"
#include "support/wait_for.h"

namespace kevo::testsupport {
namespace {

constexpr const char* kProgram = "/usr/bin/redis-server";

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

RedisServer::RedisServer() : port_(freePort()) {
  std::random_device rd;
  // The process id and a random number keep apart the directories of parallel test programs and of
  // several servers in one program.
  dir_ = std::filesystem::temp_directory_path() /
         ("kevo-redis-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
}

RedisServer::~RedisServer() {
  stop();
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool RedisServer::installed() {
  return ::access(kProgram, X_OK) == 0;
}

bool RedisServer::start(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{kProgram,
                                "--port",
                                std::to_string(port_),
                                "--bind",
                                "127.0.0.1",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--dir",
                                dir_.string(),
                                "--logfile",
                                (dir_ / "redis.log").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The last argument is false because redis-server does not announce its port in the form Child
  // expects; its output is only drained.
  child_ = std::make_unique<Child>(std::move(argv), dir_.string(), false);
  return waitFor([&] { return accepts(port_); });
}

void RedisServer::stop() {
  if (!child_) return;
  // Child::stop also waits for the exit, so the server is gone when this returns.
  child_->stop(SIGTERM);
  child_.reset();
}

std::string RedisServer::url(int db) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
}

}  // namespace kevo::testsupport
