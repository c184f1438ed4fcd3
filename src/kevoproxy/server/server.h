#pragma once
// The proxy's listener: one Server per process, started and stopped any number
// of times. Each run has its own listener and connections; counters, settings
// and meters live outside it and survive restarts.
//
// Thread-safe: every operation takes the server's own lock (before the settings
// lock, never the other way round). The I/O threads belong to the Server and run
// for its whole life; connections are coroutines on them. Start, Stop and
// Restart wait for the listener's thread, so call them from other threads (the
// shell's, a test's), never from a request handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kevoproxy/server/stats.h"

namespace kevo::srv {

struct ServerOptions {
  // I/O threads; 0 picks the number of cores, at least 2.
  unsigned threads = 0;
  // Listen on this port instead of the configured one; 0 lets the system pick a
  // free port (tests, benchmarks). The configured port still drives Port() and
  // the upstream loop check.
  std::optional<uint16_t> listenPort{};
  // Replace the settings' body timeout and cap on pending bodies (tests: a
  // timeout shorter than a second).
  std::optional<std::chrono::milliseconds> bodyTimeout{};
  std::optional<size_t> maxPendingBodies{};
  // How long a client may take to send a request's header, counted from its
  // first byte (from the accept for the first request). Tests shorten it.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();  // stops the listener and joins the I/O threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts listening on the live host and port. Empty on success (also when
  // already running); otherwise the error text: the standing load error, the
  // upstream validation message, or the system's listen error.
  std::string Start();
  // Closes the listener and every open connection at once, streams in flight
  // included. No-op while stopped.
  void Stop();
  std::string Restart();
  bool Running();
  // The live configuration's port (not necessarily the one listened on).
  int64_t Port();
  // The address listened on; empty while stopped.
  std::string Addr();
  // The port actually bound; 0 while stopped.
  uint16_t BoundPort();

  Stats Snapshot();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kevo::srv
