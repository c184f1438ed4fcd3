#include "kevoproxy/reply/usage_meter.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <re2/re2.h>

#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::reply {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = 60s;
constexpr auto kFoldEvery = 1s;
constexpr double kShortestDecode = 0.05;

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // bytes in, bytes out: replies need not be UTF-8
  return o;
}

const RE2& usagePattern() {
  static const RE2 re(R"("prompt_tokens"\s*:\s*(\d+)|"completion_tokens"\s*:\s*(\d+))", latin1());
  return re;
}
const RE2& cachedPattern() {
  static const RE2 re(R"("cached_tokens"\s*:\s*(\d+)|"cache_read_input_tokens"\s*:\s*(\d+))",
                      latin1());
  return re;
}
const RE2& lengthCutPattern() {
  static const RE2 re(R"(finish_reason"\s*:\s*"length")", latin1());
  return re;
}

// Every usage field name ends in this: batches without it (nearly every chunk of a
// stream) are passed over with one literal search and no pattern run.
constexpr std::string_view kTokensTail = "_tokens\"";
// The longest field name before that tail: "cache_read_input (with its quote).
constexpr size_t kLongestHead = 17;

std::string_view view(re2::StringPiece p) {
  return {p.data(), p.size()};
}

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

template <class Samples>
void dropOlderThan(Samples& list, MeterTime cutoff) {
  while (!list.empty() && list.front().t < cutoff) list.pop_front();
}

}  // namespace

int64_t Meter::recordUsage(std::string_view lines, const std::string& host, MeterTime now,
                           std::optional<std::pair<int64_t, int64_t>>* figures) {
  auto tail = lines.find(kTokensTail);
  if (tail == std::string_view::npos) return 0;
  lines.remove_prefix(tail > kLongestHead ? tail - kLongestHead : 0);

  Counters& c = counters();
  bool cachedSeen = false;
  int64_t maxCached = 0;
  {
    re2::StringPiece in(lines.data(), lines.size()), g1, g2;
    while (RE2::FindAndConsume(&in, cachedPattern(), &g1, &g2)) {
      for (auto g : {g1, g2}) {
        if (auto v = parseCount(view(g))) {
          c.cached_tokens.fetch_add(*v);
          maxCached = cachedSeen ? std::max(maxCached, *v) : *v;
          cachedSeen = true;
        }
      }
    }
  }
  bool promptSeen = false;
  int64_t sum = 0, lastPrompt = 0, lastCompletion = 0;
  {
    re2::StringPiece in(lines.data(), lines.size()), g1, g2;
    while (RE2::FindAndConsume(&in, usagePattern(), &g1, &g2)) {
      if (auto v = parseCount(view(g1))) {
        c.prompt_tokens.fetch_add(*v);
        sum = wrapAdd(sum, *v);
        lastPrompt = *v;
        promptSeen = true;
      }
      if (auto v = parseCount(view(g2))) {
        sum = wrapAdd(sum, *v);
        lastCompletion = *v;
      }
    }
  }
  if (promptSeen || cachedSeen) {
    std::lock_guard lock(cacheMu_);
    auto& pair = cacheUsage_[host];
    if (promptSeen) pair.first = lastPrompt;
    pair.second = cachedSeen ? maxCached : 0;
    if (figures) *figures = pair;
  }
  if (sum == 0) return 0;
  c.total_tokens.fetch_add(sum);
  {
    std::lock_guard lock(tokenMu_);
    tokens_.push_back({now, sum});
    dropOlderThan(tokens_, now - kWindow);
  }
  return lastCompletion;
}

void Meter::recordDecode(const std::string& key, int64_t comp, std::chrono::nanoseconds dur,
                         MeterTime now) {
  double secs = std::chrono::duration<double>(dur).count();
  if (comp < 1 || secs < kShortestDecode) return;
  std::lock_guard lock(decodeMu_);
  for (std::string_view k : {std::string_view(key), kAllHosts}) {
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
  double elapsed = std::chrono::duration<double>(now - tokens_.front().t).count();
  return sum / std::max(elapsed, 1.0);
}

namespace {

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

int64_t recordUsage(std::string_view lines, const std::string& host) {
  return meter().recordUsage(lines, host, MeterClock::now());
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

usageWriter::usageWriter(std::string host, Clock now, Meter* tables)
    : host_(std::move(host)), now_(std::move(now)), tables_(tables ? tables : &meter()) {}

void usageWriter::checkTrunc(std::string_view lines) {
  if (trunc_) return;
  auto at = lines.find("finish_reason\"");
  if (at == std::string_view::npos) return;
  lines.remove_prefix(at);
  if (!RE2::PartialMatch(re2::StringPiece(lines.data(), lines.size()), lengthCutPattern())) return;
  trunc_ = true;
  log::printf(
      "upstream {}: response cut at the output-token limit (finish_reason=length); a tool call "
      "in it may be truncated",
      host_);
}

void usageWriter::scan(std::string_view lines, MeterTime now) {
  checkTrunc(lines);
  comp_ = std::max(comp_, tables_->recordUsage(lines, host_, now, &figures_));
}

void usageWriter::write(std::string_view chunk, std::string& out) {
  const MeterTime now = clk();
  if (started_) {
    chunk_ = true;
    seen_ += 1;
    dur_ += now - lastT_;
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
  if (lastLF == std::string_view::npos) {
    carry_.append(chunk);
  } else if (carry_.empty()) {
    scan(chunk.substr(0, lastLF + 1), now);
    carry_.assign(chunk.substr(lastLF + 1));
  } else {
    carry_.append(chunk.substr(0, lastLF + 1));
    scan(carry_, now);
    carry_.assign(chunk.substr(lastLF + 1));
  }
  out.append(chunk);
}

void usageWriter::finish(std::string& out) {
  (void)out;
  const MeterTime now = clk();
  if (!carry_.empty()) {
    scan(carry_, now);
    carry_.clear();
  }
  if (figures_ && onFigures_) onFigures_(figures_->first, figures_->second);
  if (!chunk_) return;  // one piece: no decode speed to measure
  tables_->recordDecode(host_, seen_, dur_, now);
  // Tokens that arrived several to a write are credited at the measured speed, so
  // the reply weighs in the window with its full count without changing its speed.
  const int64_t n = foldedN_ + seen_;
  const int64_t extra = comp_ - n;
  if (extra > 0 && n > 0) {
    double secs = std::chrono::duration<double>(foldedT_ + dur_).count();
    double speed = static_cast<double>(n) / secs;
    double ns = static_cast<double>(extra) * 1e9 / speed;
    constexpr double kMaxNs = 9.2e18;  // absurd counts: keep the cast defined
    if (!(ns < kMaxNs)) ns = kMaxNs;
    tables_->recordDecode(host_, extra, std::chrono::nanoseconds(static_cast<int64_t>(ns)), now);
  }
}

}  // namespace kevo::reply
