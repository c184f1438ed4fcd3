#pragma once
// Usage metering: token counters per format, token-rate and decode-speed windows,
// the per-host prompt-cache figures, read on the side from the replies of chat
// completions, Anthropic messages and Responses, streamed or not.
//
// The meter never changes a reply: usageWriter passes every byte on unchanged
// and only scans complete lines, each batch once, holding back the unfinished
// last line. One reader serves the three formats; each format is a table of the
// usage field names it reports. Each of the three process-wide tables has its own
// lock, held only for short table updates at the end of a reply and never
// together with another; the token counters are atomics.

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

// Receives a reply's prompt token figures: every prompt token, those read from the
// cache, and those written to it where the format reports it (0 otherwise).
using CacheFiguresFn = std::function<void(int64_t prompt, int64_t cached, int64_t written)>;

// The reply formats that report usage; their order is that of the token counters.
enum class UsageFormat { chat = 0, anthropic = 1, responses = 2 };

// The usage one reply reported, each field -1 until seen. A stream repeats or
// grows its figures (Anthropic: message_start, then message_delta; Responses:
// response.completed; chat: the last chunk, or every chunk on some servers), so
// the largest value of each field is the reply's.
struct Usage {
  int64_t input = -1;       // prompt tokens as the format counts them
  int64_t cacheRead = -1;   // read from the provider's prompt cache
  int64_t cacheWrite = -1;  // written to it (Anthropic)
  int64_t output = -1;      // completion tokens, reasoning included
  int64_t reasoning = -1;   // the reasoning part of output

  // Adds what `lines` (complete lines of a reply) report in this format's names.
  void scan(std::string_view lines, UsageFormat format);
  bool any() const { return input >= 0 || cacheRead >= 0 || cacheWrite >= 0 || output >= 0; }
  // Every prompt token: Anthropic's input_tokens leave out what the cache read or
  // wrote, the other formats' include it. 0 when none was reported.
  int64_t prompt(UsageFormat format) const;
};

// The three sample tables. The process has one (meter()); tests build their own.
class Meter {
 public:
  // Adds one reply's usage to the format's token counters and the totals, the
  // token samples, and (when it named its prompt tokens) the host's cache-usage
  // pair, which is then written to `figures` too.
  void recordUsage(const Usage& u, UsageFormat format, const std::string& host, MeterTime now,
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
  // Sets the host's pair directly.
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
// Scans `lines` as one whole reply of the format and records its usage.
void recordUsage(std::string_view lines, const std::string& host,
                 UsageFormat format = UsageFormat::chat);
void recordDecode(const std::string& key, int64_t comp, std::chrono::nanoseconds dur);
double tokenRate();
double decodeRate(std::string_view key);
std::map<std::string, double> decodeRates();
std::pair<int64_t, int64_t> getCacheUsage(const std::string& host);

// The outermost reply filter of a reply in one of the three formats. One per
// reply, used by one request only (no lock); finish must run exactly once, on
// every way out.
class usageWriter : public Filter {
 public:
  using Clock = std::function<MeterTime()>;

  // host: the upstream's host with port, the key of the per-host tables.
  // The clock and tables are for tests; the proxy uses the defaults.
  explicit usageWriter(std::string host, UsageFormat format = UsageFormat::chat, Clock now = {},
                       Meter* tables = nullptr);

  void writeHeader(ReplyHead& head) override { (void)head; }
  // Times the write, scans the complete lines so far, appends chunk to out unchanged.
  void write(std::string_view chunk, std::string& out) override;
  // Scans the unfinished last line, records the reply's usage and its decode samples.
  void finish(std::string& out) override;

  // Logs, at most once per reply, that it stopped at its output-token limit.
  void checkTrunc(std::string_view lines);

  // Told the reply's (prompt, cached) figures at finish, when it reported any: the
  // conversation's own record of its provider's prompt cache.
  void onCacheFigures(CacheFiguresFn fn) { onFigures_ = std::move(fn); }

 private:
  void scan(std::string_view lines);
  MeterTime clk() const { return now_ ? now_() : MeterClock::now(); }

  std::string host_;
  UsageFormat format_;
  Clock now_;
  Meter* tables_;
  std::string carry_;  // bytes after the last line feed, not scanned yet
  bool trunc_ = false;
  Usage usage_;
  bool chunk_ = false;  // at least two writes
  int64_t seen_ = 0;    // writes since the last fold
  std::chrono::nanoseconds dur_{0};
  int64_t foldedN_ = 0;
  std::chrono::nanoseconds foldedT_{0};
  MeterTime lastT_{};
  bool started_ = false;
  CacheFiguresFn onFigures_;
};

}  // namespace kevo::reply
