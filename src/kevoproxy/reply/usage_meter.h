#pragma once
// Usage metering: token counters, token-rate and decode-speed windows, the
// per-host prompt-cache figures, read from chat-completions replies on the side.
//
// The meter never changes a reply: usageWriter passes every byte on unchanged
// and only scans complete lines, each batch once, holding back the unfinished
// last line. Each of the three process-wide tables has its own lock, held only
// for short table updates and never together with another.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kevoproxy/reply/filter.h"

namespace kevo::reply {

using MeterClock = std::chrono::steady_clock;
using MeterTime = MeterClock::time_point;

// Key of the decode samples of all hosts together.
inline constexpr std::string_view kAllHosts = "(all)";

// Receives a reply's (prompt, cached) token figures.
using CacheFiguresFn = std::function<void(int64_t prompt, int64_t cached)>;

// The three sample tables. The process has one (meter()); tests build their own.
class Meter {
 public:
  // Adds the usage reported in `lines` (complete lines of a reply) to the token
  // counters, the token samples and host's cache-usage pair. Every occurrence
  // counts. Returns the last completion-token count found, or 0.
  // When `figures` is given, the (prompt, cached) pair this call stored for the host
  // is written there too.
  int64_t recordUsage(std::string_view lines, const std::string& host, MeterTime now,
                      std::optional<std::pair<int64_t, int64_t>>* figures = nullptr);
  // One decode sample under key and under "(all)"; dropped when comp < 1 or the
  // duration is under 0.05 s.
  void recordDecode(const std::string& key, int64_t comp, std::chrono::nanoseconds dur,
                    MeterTime now);
  // Tokens per second over the last minute of samples (divisor at least 1 s).
  double tokenRate(MeterTime now) const;
  // Completion tokens per second of one key over its last minute; 0 without samples.
  // Samples leave only when newer ones arrive, so an idle host keeps its last speed.
  double decodeRate(std::string_view key) const;
  // decodeRate of every key with samples, "(all)" included.
  std::map<std::string, double> decodeRates() const;
  // (prompt, cached) of the host's latest reply that reported them; (0, 0) if none.
  std::pair<int64_t, int64_t> getCacheUsage(const std::string& host) const;
  // Sets the host's pair directly (replies in other formats, read by cacheProbe).
  void setCacheUsage(const std::string& host, int64_t prompt, int64_t cached);

 private:
  struct UsageSample {
    MeterTime t;
    int64_t tok;
  };
  struct DecodeSample {
    MeterTime t;
    int64_t comp;
    double secs;
  };
  mutable std::mutex cacheMu_;
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> cacheUsage_;
  mutable std::mutex tokenMu_;
  std::deque<UsageSample> tokens_;
  mutable std::mutex decodeMu_;
  std::map<std::string, std::deque<DecodeSample>, std::less<>> decode_;
};

// The process's tables.
Meter& meter();

// The process-wide forms, on meter() and the system clock.
int64_t recordUsage(std::string_view lines, const std::string& host);
void recordDecode(const std::string& key, int64_t comp, std::chrono::nanoseconds dur);
double tokenRate();
double decodeRate(std::string_view key);
std::map<std::string, double> decodeRates();
std::pair<int64_t, int64_t> getCacheUsage(const std::string& host);

// The outermost reply filter of a chat-completions reply. One per reply, used by
// one request only (no lock); finish must run exactly once, on every way out.
class usageWriter : public Filter {
 public:
  using Clock = std::function<MeterTime()>;

  // host: the upstream's host with port, the key of the per-host tables.
  // The clock and tables are for tests; the proxy uses the defaults.
  explicit usageWriter(std::string host, Clock now = {}, Meter* tables = nullptr);

  void writeHeader(ReplyHead& head) override { (void)head; }
  // Times the write, scans the complete lines so far, appends chunk to out unchanged.
  void write(std::string_view chunk, std::string& out) override;
  // Scans the unfinished last line and records the reply's decode samples.
  void finish(std::string& out) override;

  // Logs the length-cut line at most once per reply.
  void checkTrunc(std::string_view lines);

  // Told the reply's (prompt, cached) figures at finish, when it reported any: the
  // conversation's own record of its provider's prompt cache.
  void onCacheFigures(CacheFiguresFn fn) { onFigures_ = std::move(fn); }

 private:
  void scan(std::string_view lines, MeterTime now);
  MeterTime clk() const { return now_ ? now_() : MeterClock::now(); }

  std::string host_;
  Clock now_;
  Meter* tables_;
  std::string carry_;  // bytes after the last line feed, not scanned yet
  bool trunc_ = false;
  int64_t comp_ = 0;    // largest completion count of any batch
  bool chunk_ = false;  // at least two writes
  int64_t seen_ = 0;    // writes since the last fold
  std::chrono::nanoseconds dur_{0};
  int64_t foldedN_ = 0;
  std::chrono::nanoseconds foldedT_{0};
  MeterTime lastT_{};
  bool started_ = false;
  std::optional<std::pair<int64_t, int64_t>> figures_;
  CacheFiguresFn onFigures_;
};

}  // namespace kevo::reply
