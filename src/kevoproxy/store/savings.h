#pragma once
// The savings history: "savings.jsonl" in the state folder holds samples
// of the running totals (saved tokens, requests, the tokens each API format's
// replies reported) taken while the listener runs;
// days come from the differences between consecutive samples, so a new process
// (totals back near zero) starts a new baseline instead of counting negative.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kevoproxy/util/counters.h"

namespace kevo::store {

inline constexpr int64_t kSavingsCap = 1048576;  // bytes; above it the file restarts
inline constexpr int kSavingsIntervalSeconds = 30;

struct SavingsSample {
  int64_t TS = 0;  // seconds since 1970 (UTC)
  int64_t Saved = 0;
  int64_t Reqs = 0;
  // Input + output tokens reported by chat completions, Anthropic messages and
  // Responses replies; 0 in samples written before they were kept.
  std::array<int64_t, kTokenFormats> Tokens{};
  // The estimated cost saved against going direct, in thousandths of the prices'
  // unit; it can fall (a cut costs its cache writes first).
  int64_t CostMilli = 0;
};

// One local calendar day of the history.
struct SavingsDay {
  std::string Date;  // YYYY-MM-DD, local time
  int64_t SavedTok = 0;
  int64_t Reqs = 0;
  std::array<int64_t, kTokenFormats> Tokens{};  // as in SavingsSample
  int64_t CostMilli = 0;                        // as in SavingsSample, negative when lost
  bool operator==(const SavingsDay&) const = default;
};

// The savings file of fileLocations() (config/paths.h).
std::string savingsPath();

// One sample line without its line feed:
// {"ts":..,"saved":..,"reqs":..,"chat":..,"anthropic":..,"responses":..}.
std::string encodeSample(const SavingsSample& s);
std::optional<SavingsSample> decodeSample(std::string_view line);

// Takes one sample of the process counters now.
void sampleSavings();
// Appends s to the file at path unless its totals equal the last line's; a file
// over the cap is replaced by this one line. A failure to write is logged once
// (until the next success) and otherwise ignored.
void sampleSavingsAt(const std::string& path, const SavingsSample& s);

// Days ascending; none when the file cannot be read.
std::optional<std::vector<SavingsDay>> GetSavings();
std::optional<std::vector<SavingsDay>> savingsDays(std::string_view fileBytes);
std::optional<std::vector<SavingsDay>> savingsDaysAt(const std::string& path);

// Writes "savings.csv" beside the sample file (date, saved tokens, requests, and
// the tokens of each format): {full path, ""} or {"", error}.
std::pair<std::string, std::string> ExportSavingsCSV();
std::pair<std::string, std::string> exportSavingsCSVAt(const std::string& samplesPath);

// One CSV field as RFC 4180 wants it: quoted (with "" for ") only when it holds
// a comma, a double quote, CR or LF.
std::string csvField(std::string_view s);

// The sampler of one listener run: a sample at start, one every interval, one
// final sample at stop. Runs on a thread of its own, never on an I/O thread.
class SavingsLoop {
 public:
  explicit SavingsLoop(int intervalSeconds = kSavingsIntervalSeconds);
  ~SavingsLoop();  // stop()
  SavingsLoop(const SavingsLoop&) = delete;
  SavingsLoop& operator=(const SavingsLoop&) = delete;

  // Signals the loop and waits for its final sample. Idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kevo::store
