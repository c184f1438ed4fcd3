#include "kevoproxy/util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kevo::log {
namespace {

using namespace std::chrono_literals;

// Bytes waiting for the writer beyond which lines are dropped (and counted).
constexpr size_t kMaxPending = 8 << 20;
// The writer wakes early once this much is waiting.
constexpr size_t kWakeAt = 256 << 10;
// Longest time a line waits in memory.
constexpr auto kInterval = 200ms;
// Batch capacity kept between writes.
constexpr size_t kKeepCapacity = 1 << 20;

// "YYYY/MM/DD HH:MM:SS ", formatted once per second per thread.
std::string_view stamp() {
  thread_local time_t sec = -1;
  thread_local char text[32];
  thread_local size_t len = 0;
  const time_t now = std::time(nullptr);
  if (now != sec) {
    sec = now;
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
  }
  return {text, len};
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failing sink loses its lines, never the process
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

class Writer {
 public:
  Writer() : thread_([this] { run(); }) {}

  void append(std::string_view text) {
    const std::string_view st = stamp();
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (pending_.size() + st.size() + text.size() + 1 > kMaxPending) {
        ++dropped_;
        ++droppedTotal_;
        return;
      }
      wake = pending_.empty();
      pending_.append(st).append(text).push_back('\n');
      wake = wake || pending_.size() >= kWakeAt;
    }
    // Only the first line of a batch (or a large batch) wakes the writer.
    if (wake) cv_.notify_one();
  }

  // Writes whatever is pending; batches leave in the order they were taken.
  void drain() {
    std::lock_guard io(ioMu_);
    uint64_t lost = 0;
    {
      std::lock_guard lk(mu_);
      batch_.swap(pending_);
      lost = dropped_;
      dropped_ = 0;
    }
    if (lost > 0) {
      batch_.append(stamp())
          .append(fmt::format("log: {} lines dropped (the log writer fell behind)", lost))
          .push_back('\n');
    }
    if (batch_.empty()) return;
    if (fd_ >= 0) writeAll(fd_, batch_);
    if (toStderr_) writeAll(STDERR_FILENO, batch_);
    batch_.clear();
    if (batch_.capacity() > kKeepCapacity) std::string().swap(batch_);
  }

  // Replaces the sinks after the pending lines went to the old ones.
  std::string reopen(const std::string& path, bool toStderr) {
    drain();
    std::lock_guard io(ioMu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string failure;
    if (!path.empty()) {
      std::error_code ec;
      const auto parent = std::filesystem::path(path).parent_path();
      if (!parent.empty()) std::filesystem::create_directories(parent, ec);
      fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) failure = std::strerror(errno);
    }
    // Without a usable sink the lines still go somewhere.
    toStderr_ = toStderr || fd_ < 0;
    return failure;
  }

  uint64_t droppedTotal() {
    std::lock_guard lk(mu_);
    return droppedTotal_;
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !pending_.empty(); });
        // Let the batch fill for a while: one write for many lines.
        cv_.wait_for(lk, kInterval, [&] { return pending_.size() >= kWakeAt; });
      }
      drain();
    }
  }

  std::mutex mu_;  // pending_, dropped_
  std::condition_variable cv_;
  std::string pending_;
  uint64_t dropped_ = 0;
  uint64_t droppedTotal_ = 0;

  std::mutex ioMu_;  // held while a batch is written; guards the sinks and batch_
  std::string batch_;
  int fd_ = -1;
  bool toStderr_ = true;

  std::thread thread_;  // last: starts once everything above exists
};

// Never destroyed: lines logged by other exit-time code still find it; the
// pending lines are written by the exit hook.
Writer& writer() {
  static Writer* w = [] {
    auto* made = new Writer;
    std::atexit([] { writer().drain(); });
    return made;
  }();
  return *w;
}

}  // namespace

void init(const std::string& filePath, bool toStderr) {
  const std::string failure = writer().reopen(filePath, toStderr);
  if (!failure.empty()) line(fmt::format("log file {}: {}", filePath, failure));
}

void line(std::string_view text) {
  try {
    writer().append(text);
  } catch (...) {
    // Out of memory for a log line must never take a request down with it.
  }
}

void flush() {
  writer().drain();
}

uint64_t droppedLines() {
  return writer().droppedTotal();
}

}  // namespace kevo::log
