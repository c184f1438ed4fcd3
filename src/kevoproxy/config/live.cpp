/*
 * Holds the configuration in force together with the settings derived from it, both behind one
 * shared mutex. Apply replaces the two as a pair, and readers take a snapshot under the shared
 * lock. A published record is never edited: each change builds a new one, so pointers already
 * handed out stay valid. Apply also feeds the separate live bypass set, taking that set's lock
 * inside this one, and mirrors the TLS flag into an atomic that is read without a lock.
 */
#include "kevoproxy/config/live.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "kevoproxy/config/bypass.h"
#include "kevoproxy/util/ascii.h"

namespace kevo {
namespace {

// Fallbacks that depend on the fidelity, used where the configuration gives no positive value.
struct Preset {
  int64_t keepRecent, maxToolChars, headTail, summaryMaxTokens;
};
constexpr Preset kHigh{6, 6000, 1500, 4000};
constexpr Preset kCompact{4, 2500, 400, 1200};

// The constructor publishes the normalized defaults, so config is never null, even before the
// first Apply; setLiveBypassedUp dereferences it unchecked.
struct LiveState {
  std::shared_mutex mu;
  std::shared_ptr<const Config> config;
  Settings settings;

  LiveState() {
    Config c = DefaultConfig();
    normalize(c);
    config = std::make_shared<const Config>(std::move(c));
  }
};

LiveState& state() {
  static LiveState s;
  return s;
}

std::atomic<bool> gInsecureTLS{false};

// The cast matters: isspace is undefined for the negative values a plain char can have with
// non-ASCII bytes.
std::string_view trimSpace(std::string_view s) {
  const auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Anything else, an empty or misspelt fidelity included, selects the high preset.
bool isCompact(std::string_view fidelity) {
  return ascii::equalsNoCase(trimSpace(fidelity), "compact");
}

int64_t positiveOr(const std::optional<int64_t>& v, int64_t fallback) {
  return v && *v > 0 ? *v : fallback;
}

// Unlike positiveOr, lets an explicit 0 through.
int64_t zeroOr(const std::optional<int64_t>& v, int64_t fallback) {
  return v && *v >= 0 ? *v : fallback;
}

}  // namespace

// Depends on nothing but c, so equal configurations give equal settings. Values out of range are
// replaced or capped, not reported.
Settings settingsFor(const Config& c) {
  const Preset& p = isCompact(c.fidelity) ? kCompact : kHigh;
  Settings s;
  s.compressThreshold = positiveOr(c.compressThreshold, 50000);
  s.compressEvery = positiveOr(c.compressEvery, 5);
  s.summaryMaxTokens = positiveOr(c.summaryMaxTokens, p.summaryMaxTokens);
  s.keepRecent = positiveOr(c.keepRecent, p.keepRecent);
  s.maxToolChars = positiveOr(c.maxToolChars, p.maxToolChars);
  // The limit below keeps head and tail from overlapping: maxToolChars 2000 with the preset's 1500
  // would keep 3000, so headTail drops to 1000.
  s.headTail = positiveOr(c.headTail, p.headTail);
  // Same as maxToolChars < 2 * headTail, without overflow for huge values.
  if (s.maxToolChars / 2 < s.headTail) s.headTail = s.maxToolChars / 2;

  s.stripReasoning = c.stripReasoning.value_or(true);
  s.filterToolOutput = c.filterToolOutput.value_or(true);
  s.slimTools = c.slimTools.value_or(true);
  s.slimDescriptions = c.slimDescriptions.value_or(true);
  s.redactSecrets = c.redactSecrets.value_or(true);
  s.promptCacheKey = c.promptCacheKey.value_or(true);
  s.pruneArchive = c.pruneArchive.value_or(true);
  s.terse = c.terse.value_or(false);
  s.effortRouting = c.effortRouting.value_or(false);
  s.responseCache = c.responseCache.value_or(false);
  s.toolFilter = c.toolFilter.value_or(false);
  // 0 stands for no configured value, as it does for contextWindow below.
  s.maxOutputTokens = positiveOr(c.maxOutputTokens, 0);
  s.insecureTLS = c.insecureTLS.value_or(false);
  // 0 is a value for these (no floor, the run whole, never expire); only absent or
  // negative gives the default.
  s.pruneBatchTokens = zeroOr(c.pruneBatchTokens, 1024);
  s.pruneRunKeepTokens = zeroOr(c.pruneRunKeepTokens, 4000);
  s.promptCacheTtlSeconds = zeroOr(c.promptCacheTtlSeconds, 300);
  // Negative turns clearing off; 0 clears everything beyond clearKeepCalls.
  s.clearKeepTokens = c.clearKeepTokens.value_or(20000);
  s.clearKeepCalls = zeroOr(c.clearKeepCalls, 8);
  s.clearExcludeTools = c.clearExcludeTools;
  s.cutMarginPercent = zeroOr(c.cutMarginPercent, 800);
  s.cutMinRequests = zeroOr(c.cutMinRequests, 10);
  // The ceiling of 1048576 MiB is 2^40 bytes, so a conversion to bytes still fits in 64 bits.
  s.ledgerMaxMB = std::min<int64_t>(positiveOr(c.ledgerMaxMB, 64), 1 << 20);
  // Zero or less would mean no limit at all: the defaults instead. An hour and
  // a million connections are beyond any use and keep the arithmetic small.
  s.bodyTimeoutSeconds = std::min<int64_t>(positiveOr(c.bodyTimeoutSeconds, 60), 3600);
  s.maxPendingBodies = std::min<int64_t>(positiveOr(c.maxPendingBodies, 1024), 1000000);

  s.contextWindow = positiveOr(c.contextWindow, 0);
  if (s.contextWindow > 0) {
    // Leave room for the reply, then keep the summarized history well inside the rest.
    const double room = static_cast<double>(s.contextWindow - replyReserve(s.contextWindow));
    // A window of 32768 leaves 28672 after the reserve and a cap of 14336, which lowers the
    // default threshold of 50000. A window of 1000 gives 250, raised to 256.
    int64_t cap = static_cast<int64_t>(room * 0.75 / 1.5);
    if (cap < 256) cap = 256;
    if (s.compressThreshold > cap) s.compressThreshold = cap;
  }
  return s;
}

// The lock is held to the end, so another Apply or setLiveBypassedUp cannot slip in between the
// merge and the publishing.
void Apply(const Config& c) {
  auto& st = state();
  std::unique_lock lock(st.mu);
  Config copy = c;
  normalize(copy);
  // Names switched on at run time but missing from c stay in the published record.
  mergeLiveBypasses(copy);
  // Names only enter the live set here; they leave it through SetUpstreamBypass.
  for (const auto& name : copy.bypassedUps) {
    const auto trimmed = trimSpace(name);
    if (!trimmed.empty()) addLiveBypass(std::string(trimmed));
  }
  st.settings = settingsFor(copy);
  st.config = std::make_shared<const Config>(std::move(copy));
  gInsecureTLS.store(st.settings.insecureTLS);
}

// Both parts are copied under one lock, so the settings belong to the record returned with them.
LiveView live() {
  auto& st = state();
  std::shared_lock lock(st.mu);
  return LiveView{st.config, st.settings};
}

std::shared_ptr<const Config> liveConfig() {
  auto& st = state();
  std::shared_lock lock(st.mu);
  return st.config;
}

bool insecureTLS() {
  return gInsecureTLS.load();
}

// Erasing before adding means a name is listed once, however often it is switched on. The settings
// need no update, since settingsFor does not read bypassedUps. The copy returned lets the caller
// save after the lock is released.
Config setLiveBypassedUp(const std::string& name, bool on) {
  auto& st = state();
  std::unique_lock lock(st.mu);
  Config copy = *st.config;
  std::erase(copy.bypassedUps, name);
  if (on) copy.bypassedUps.push_back(name);
  st.config = std::make_shared<const Config>(copy);
  return copy;
}

}  // namespace kevo
