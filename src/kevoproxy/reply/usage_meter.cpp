/*
 * Finds token counts in reply text and turns them into running counters, one-minute rate windows
 * and per-host cache figures. A usageWriter takes a reply piece by piece, gathers its counts in a
 * Usage of its own and passes them to the Meter once, at finish. Beside that, the gaps between
 * writes become decode samples, handed over about once a second while the reply runs, with the
 * rest at finish. Old samples leave only when new ones are stored; the rate queries just add up
 * what is there.
 */
#include "kevoproxy/reply/usage_meter.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>

#include <re2/re2.h>

#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::reply {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 60s;
constexpr auto kFoldEvery = 1s;
// In seconds. Speeds are divisions by time, so a few tokens over almost no time would give a wild
// figure.
constexpr double kShortestDecode = 0.05;

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // bytes in, bytes out: replies need not be UTF-8
  return o;
}

// Every usage field of the three formats; which member a name fills depends on
// the format (fieldsOf).
const RE2& usagePattern() {
  // The quotes on both sides make the name match whole: "prompt_tokens_details" is passed over. A
  // null or negative value has no digits after the colon and does not match either.
  static const RE2 re(
      R"re("(prompt_tokens|completion_tokens|input_tokens|output_tokens|cached_tokens|cache_read_input_tokens|cache_creation_input_tokens|reasoning_tokens)"\s*:\s*(\d+))re",
      latin1());
  return re;
}

struct FieldName {
  std::string_view name;
  int64_t Usage::*member;
};

// Each format's usage field names. Chat servers that copy Anthropic's spelling of
// cached tokens are read too.
std::span<const FieldName> fieldsOf(UsageFormat f) {
  // Two names fill cacheRead here; if a reply carries both, Usage::scan keeps the larger. The
  // tables are static because the returned span only points at them.
  static constexpr FieldName chat[] = {{"prompt_tokens", &Usage::input},
                                       {"completion_tokens", &Usage::output},
                                       {"cached_tokens", &Usage::cacheRead},
                                       {"cache_read_input_tokens", &Usage::cacheRead},
                                       {"reasoning_tokens", &Usage::reasoning}};
  static constexpr FieldName anthropic[] = {{"input_tokens", &Usage::input},
                                            {"output_tokens", &Usage::output},
                                            {"cache_read_input_tokens", &Usage::cacheRead},
                                            {"cache_creation_input_tokens", &Usage::cacheWrite}};
  static constexpr FieldName responses[] = {{"input_tokens", &Usage::input},
                                            {"output_tokens", &Usage::output},
                                            {"cached_tokens", &Usage::cacheRead},
                                            {"reasoning_tokens", &Usage::reasoning}};
  switch (f) {
    case UsageFormat::anthropic:
      return anthropic;
    case UsageFormat::responses:
      return responses;
    case UsageFormat::chat:
      break;
  }
  return chat;
}

// How each format says that a reply stopped at its output-token limit: a literal
// to look for first, the pattern, and the words of the log line.
struct LengthCut {
  std::string_view literal;
  const char* pattern;
  std::string_view shown;
};

const LengthCut& lengthCutOf(UsageFormat f) {
  // The literal must be part of everything the pattern can match, since checkTrunc runs the
  // pattern only after finding it.
  static const LengthCut chat{"finish_reason\"", R"(finish_reason"\s*:\s*"length")",
                              "finish_reason=length"};
  static const LengthCut anthropic{"stop_reason\"", R"(stop_reason"\s*:\s*"max_tokens")",
                                   "stop_reason=max_tokens"};
  static const LengthCut responses{"max_output_tokens\"", R"("reason"\s*:\s*"max_output_tokens")",
                                   "reason=max_output_tokens"};
  switch (f) {
    case UsageFormat::anthropic:
      return anthropic;
    case UsageFormat::responses:
      return responses;
    case UsageFormat::chat:
      break;
  }
  return chat;
}

const RE2& lengthCutPattern(UsageFormat f) {
  static const RE2 chat(lengthCutOf(UsageFormat::chat).pattern, latin1());
  static const RE2 anthropic(lengthCutOf(UsageFormat::anthropic).pattern, latin1());
  static const RE2 responses(lengthCutOf(UsageFormat::responses).pattern, latin1());
  switch (f) {
    case UsageFormat::anthropic:
      return anthropic;
    case UsageFormat::responses:
      return responses;
    case UsageFormat::chat:
      break;
  }
  return chat;
}

// Every usage field name ends in this: batches without it (nearly every chunk of a
// stream) are passed over with one literal search and no pattern run.
constexpr std::string_view kTokensTail = "_tokens\"";
// The longest field name before that tail: "cache_creation_input (with its quote).
constexpr size_t kLongestHead = 21;

// A count too large for int64_t gives nullopt, as from_chars reports it out of range, so the field
// keeps the value it had.
std::optional<int64_t> parseCount(std::string_view digits) {
  int64_t v = 0;
  if (digits.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Sums wrap like the atomic counters instead of overflowing.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Turns the "not seen" mark -1 into 0, so that it never lowers a sum.
int64_t orZero(int64_t v) {
  return std::max<int64_t>(v, 0);
}

// Stops at the first sample young enough, so the list must run oldest first. A sample exactly at
// the cutoff stays.
template <class Samples>
void dropOlderThan(Samples& list, MeterTime cutoff) {
  while (!list.empty() && list.front().t < cutoff) list.pop_front();
}

}  // namespace

void Usage::scan(std::string_view lines, UsageFormat format) {
  auto tail = lines.find(kTokensTail);
  if (tail == std::string_view::npos) return;
  // Steps back from the tail to the opening quote of the name: "cache_creation_input before
  // _tokens" is 21 bytes, and without them the first field would not match. Near the start of the
  // text nothing is cut.
  lines.remove_prefix(tail > kLongestHead ? tail - kLongestHead : 0);
  const auto fields = fieldsOf(format);
  re2::StringPiece in(lines.data(), lines.size()), name, digits;
  // Each match moves `in` past itself; name and digits point into lines, so nothing is copied.
  while (RE2::FindAndConsume(&in, usagePattern(), &name, &digits)) {
    const std::string_view n(name.data(), name.size());
    for (const FieldName& f : fields) {
      // A name that belongs to another format, such as input_tokens in a chat reply, finds no row
      // and is ignored.
      if (f.name != n) continue;
      if (auto v = parseCount(std::string_view(digits.data(), digits.size())))
        this->*f.member = std::max(this->*f.member, *v);
      break;
    }
  }
}

int64_t Usage::prompt(UsageFormat format) const {
  // Example: input 20, cacheRead 1000 and cacheWrite 300 make 1320 here, while a chat reply
  // reports 1320 as its input directly.
  if (format == UsageFormat::anthropic)
    return wrapAdd(wrapAdd(orZero(input), orZero(cacheRead)), orZero(cacheWrite));
  return orZero(input);
}

void Meter::recordUsage(const Usage& u, UsageFormat format, const std::string& host, MeterTime now,
                        std::optional<std::pair<int64_t, int64_t>>* figures) {
  if (!u.any()) return;
  const int64_t prompt = u.prompt(format), cached = orZero(u.cacheRead), output = orZero(u.output);
  Counters& c = counters();
  TokenCounters& t = c.tokens[static_cast<size_t>(format)];
  // Relaxed order is enough for independent sums, but a reader may see some of these counters
  // raised before the others.
  t.input.fetch_add(prompt, std::memory_order_relaxed);
  t.cached.fetch_add(cached, std::memory_order_relaxed);
  t.cache_write.fetch_add(orZero(u.cacheWrite), std::memory_order_relaxed);
  t.output.fetch_add(output, std::memory_order_relaxed);
  t.reasoning.fetch_add(orZero(u.reasoning), std::memory_order_relaxed);
  c.prompt_tokens.fetch_add(prompt, std::memory_order_relaxed);
  c.cached_tokens.fetch_add(cached, std::memory_order_relaxed);
  const int64_t sum = wrapAdd(prompt, output);
  c.total_tokens.fetch_add(sum, std::memory_order_relaxed);
  // Tests the raw field, not prompt, which is 0 when unseen: a reply without an input count leaves
  // the host's earlier pair and `figures` untouched.
  if (u.input >= 0) {
    std::lock_guard lock(cacheMu_);
    cacheUsage_[host] = {prompt, cached};
    if (figures) *figures = std::pair{prompt, cached};
  }
  if (sum == 0) return;
  std::lock_guard lock(tokenMu_);
  tokens_.push_back({now, sum});
  dropOlderThan(tokens_, now - kWindow);
}

void Meter::recordDecode(const std::string& key, int64_t comp, std::chrono::nanoseconds dur,
                         MeterTime now) {
  double secs = std::chrono::duration<double>(dur).count();
  if (comp < 1 || secs < kShortestDecode) return;
  std::lock_guard lock(decodeMu_);
  for (std::string_view k : {std::string_view(key), kAllHosts}) {
    // The map compares with std::less<>, so the lookup takes a string_view and a string is built
    // only for a new key.
    auto it = decode_.find(k);
    if (it == decode_.end()) it = decode_.emplace(std::string(k), std::deque<DecodeSample>{}).first;
    it->second.push_back({now, comp, secs});
    dropOlderThan(it->second, now - kWindow);
  }
}

double Meter::tokenRate(MeterTime now) const {
  std::lock_guard lock(tokenMu_);
  if (tokens_.empty()) return 0;
  double sum = 0;
  for (const auto& s : tokens_) sum += static_cast<double>(s.tok);
  // Measured from the oldest sample kept, and nothing is dropped here, so the rate sinks while no
  // reply ends: 6000 tokens give 200/s after 30 s and 50/s after 120 s. The floor of 1 s keeps one
  // fresh sample of 500 tokens at 500/s.
  double elapsed = std::chrono::duration<double>(now - tokens_.front().t).count();
  return sum / std::max(elapsed, 1.0);
}

namespace {

// Summing first weighs each sample by its time: 100 tokens in 1 s and 10 in 2 s give 110 / 3,
// about 37/s, not the mean of 100 and 5.
template <class Samples>
std::pair<double, double> totals(const Samples& list) {
  double comp = 0, secs = 0;
  for (const auto& s : list) {
    comp += static_cast<double>(s.comp);
    secs += s.secs;
  }
  return {comp, secs};
}

}  // namespace

double Meter::decodeRate(std::string_view key) const {
  std::lock_guard lock(decodeMu_);
  auto it = decode_.find(key);
  if (it == decode_.end() || it->second.empty()) return 0;
  auto [comp, secs] = totals(it->second);
  return secs > 0 ? comp / secs : 0;
}

std::map<std::string, double> Meter::decodeRates() const {
  std::map<std::string, double> out;
  std::lock_guard lock(decodeMu_);
  for (const auto& [key, list] : decode_) {
    auto [comp, secs] = totals(list);
    if (secs > 0) out.emplace(key, comp / secs);
  }
  return out;
}

void Meter::setCacheUsage(const std::string& host, int64_t prompt, int64_t cached) {
  std::lock_guard lock(cacheMu_);
  cacheUsage_[host] = {prompt, cached};
}

std::pair<int64_t, int64_t> Meter::getCacheUsage(const std::string& host) const {
  std::lock_guard lock(cacheMu_);
  auto it = cacheUsage_.find(host);
  return it == cacheUsage_.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
}

Meter& meter() {
  static Meter m;
  return m;
}

void recordUsage(std::string_view lines, const std::string& host, UsageFormat format) {
  Usage u;
  u.scan(lines, format);
  meter().recordUsage(u, format, host, MeterClock::now());
}
void recordDecode(const std::string& key, int64_t comp, std::chrono::nanoseconds dur) {
  meter().recordDecode(key, comp, dur, MeterClock::now());
}
double tokenRate() {
  return meter().tokenRate(MeterClock::now());
}
double decodeRate(std::string_view key) {
  return meter().decodeRate(key);
}
std::map<std::string, double> decodeRates() {
  return meter().decodeRates();
}
std::pair<int64_t, int64_t> getCacheUsage(const std::string& host) {
  return meter().getCacheUsage(host);
}

// tables is borrowed and must outlive the filter. An empty clock makes clk() read MeterClock.
usageWriter::usageWriter(std::string host, UsageFormat format, Clock now, Meter* tables)
    : host_(std::move(host)),
      format_(format),
      now_(std::move(now)),
      tables_(tables ? tables : &meter()) {}

void usageWriter::checkTrunc(std::string_view lines) {
  if (trunc_) return;
  const LengthCut& cut = lengthCutOf(format_);
  auto at = lines.find(cut.literal);
  if (at == std::string_view::npos) return;
  // The pattern may begin up to a quote and a few names before the literal.
  lines.remove_prefix(at > 16 ? at - 16 : 0);
  // The literal also appears in replies that ended normally, such as "finish_reason":"stop", so
  // the pattern decides. Without a match trunc_ stays false and later lines are still checked.
  if (!RE2::PartialMatch(re2::StringPiece(lines.data(), lines.size()), lengthCutPattern(format_)))
    return;
  trunc_ = true;
  log::printf(
      "upstream {}: response cut at the output-token limit ({}); a tool call in it may be "
      "truncated",
      host_, cut.shown);
}

void usageWriter::scan(std::string_view lines) {
  checkTrunc(lines);
  usage_.scan(lines, format_);
}

void usageWriter::write(std::string_view chunk, std::string& out) {
  const MeterTime now = clk();
  // The first write only starts the clock, so the wait for the reply is not counted as decoding;
  // 21 writes give 20 gaps.
  if (started_) {
    chunk_ = true;
    seen_ += 1;
    dur_ += now - lastT_;
    // Each write counts as one token. With writes 100 ms apart, the tenth gap hands over 10 tokens
    // in 1 s; the folded totals keep them for finish.
    if (dur_ >= kFoldEvery) {
      tables_->recordDecode(host_, seen_, dur_, now);
      foldedN_ += seen_;
      foldedT_ += dur_;
      seen_ = 0;
      dur_ = {};
    }
  }
  lastT_ = now;
  started_ = true;

  // Only complete lines are scanned; the unfinished last line waits in carry_.
  auto lastLF = chunk.rfind('\n');
  // A field may be split between chunks, as in "prompt_to and kens":12, and is found only once its
  // line is joined. A body without line feeds gathers here whole until finish.
  if (lastLF == std::string_view::npos) {
    carry_.append(chunk);
  } else if (carry_.empty()) {
    scan(chunk.substr(0, lastLF + 1));
    carry_.assign(chunk.substr(lastLF + 1));
  } else {
    carry_.append(chunk.substr(0, lastLF + 1));
    // Must run before carry_ is reassigned, because the scan reads carry_'s own bytes.
    scan(carry_);
    carry_.assign(chunk.substr(lastLF + 1));
  }
  out.append(chunk);
}

void usageWriter::finish(std::string& out) {
  (void)out;
  const MeterTime now = clk();
  if (!carry_.empty()) {
    scan(carry_);
    carry_.clear();
  }
  std::optional<std::pair<int64_t, int64_t>> figures;
  tables_->recordUsage(usage_, format_, host_, now, &figures);
  // Runs after recordUsage has returned, so the callback is called with none of the Meter's locks
  // held.
  if (figures && onFigures_)
    onFigures_(figures->first, figures->second, usage_.cacheWrite > 0 ? usage_.cacheWrite : 0);
  if (!chunk_) return;  // one piece: no decode speed to measure
  // The remainder since the last fold; recordDecode drops it when it is empty or too short.
  tables_->recordDecode(host_, seen_, dur_, now);
  // Tokens that arrived several to a write are credited at the measured speed, so
  // the reply weighs in the window with its full count without changing its speed.
  const int64_t n = foldedN_ + seen_;
  // Zero or negative when the output count was not reported or does not exceed the writes counted;
  // then nothing is credited.
  const int64_t extra = usage_.output - n;
  if (extra > 0 && n > 0) {
    double secs = std::chrono::duration<double>(foldedT_ + dur_).count();
    // Example: 20 gaps in 2 s with an output of 100 leave extra 80 at 10/s, credited as 8 s, so
    // the reply adds 100 tokens in 10 s. If secs is 0 the speed is infinite, ns becomes 0 and
    // recordDecode drops the sample.
    double speed = static_cast<double>(n) / secs;
    double ns = static_cast<double>(extra) * 1e9 / speed;
    constexpr double kMaxNs = 9.2e18;  // absurd counts: keep the cast defined
    // Written as a negation so that NaN is caught too.
    if (!(ns < kMaxNs)) ns = kMaxNs;
    tables_->recordDecode(host_, extra, std::chrono::nanoseconds(static_cast<int64_t>(ns)), now);
  }
}

}  // namespace kevo::reply
