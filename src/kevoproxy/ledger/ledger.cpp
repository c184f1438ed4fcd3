/*
 * Keeps conversation records in a locked table bounded by estimated bytes, with a list in order of
 * use deciding which goes first. An update changes a record under the lock, measures it again and
 * then evicts. Reply figures folded into a record later decide which cache signal is believed for
 * a conversation. The pricing half parses price texts and weighs what a cut saves on later reads
 * against what rewriting costs.
 */
#include "kevoproxy/ledger/ledger.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kevo::ledger {

std::string conversationKey(std::string_view fingerprint, std::string_view model,
                            std::string_view upstreamHost, std::string_view upstreamBasePath) {
  std::string key;
  key.reserve(fingerprint.size() + model.size() + upstreamHost.size() + upstreamBasePath.size() +
              2);
  // The NULs keep fingerprint "ab" with model "c" apart from "a" with "bc".
  key.append(fingerprint).push_back('\0');
  key.append(model).push_back('\0');
  key.append(upstreamHost).append(upstreamBasePath);
  return key;
}

size_t InProcessLedger::entryBytes(const std::string& key, const ConversationRecord& record) {
  // The key is held twice (table and list), plus a list node and a table node.
  size_t n = 2 * (sizeof(std::string) + key.size()) + sizeof(Entry) + 4 * sizeof(void*);
  if (record.forwarded) n += record.forwarded->bytes() + 2 * sizeof(void*);
  return n;
}

std::optional<ConversationRecord> InProcessLedger::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  // A read counts as use. Splicing moves the node to the front and leaves the iterator held by the
  // entry valid.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.record;
}

// Returns the record as it was before the change, or nullopt for a new key. The callback runs
// under mu_, so other callers wait for it.
std::optional<ConversationRecord> InProcessLedger::update(
    const std::string& key, const std::function<void(ConversationRecord&)>& change) {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  std::optional<ConversationRecord> before;
  if (it == table_.end()) {
    lru_.push_front(key);
    it = table_.emplace(key, Entry{{}, lru_.begin(), entryBytes(key)}).first;
    bytes_ += it->second.bytes;
  } else {
    before = it->second.record;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  change(it->second.record);
  // The old size comes off before the new one is added, so bytes_ stays the sum of the entries'
  // sizes even when the change replaced forwarded.
  bytes_ -= it->second.bytes;
  it->second.bytes = entryBytes(key, it->second.record);
  bytes_ += it->second.bytes;
  evictLocked();
  return before;
}

void InProcessLedger::evictLocked() {
  // The newest record always stays, whatever the bound.
  while (bytes_ > cap_ && lru_.size() > 1) {
    // This refers into the list node, so the node is popped last, after the lookup and the erase.
    const std::string& oldest = lru_.back();
    auto it = table_.find(oldest);
    bytes_ -= it->second.bytes;
    table_.erase(it);
    lru_.pop_back();
  }
}

void InProcessLedger::setCapBytes(size_t capBytes) {
  std::lock_guard lock(mu_);
  cap_ = capBytes;
  evictLocked();
}

size_t InProcessLedger::capBytes() const {
  std::lock_guard lock(mu_);
  return cap_;
}

size_t InProcessLedger::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t InProcessLedger::size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

void InProcessLedger::clear() {
  std::lock_guard lock(mu_);
  table_.clear();
  lru_.clear();
  bytes_ = 0;
}

InProcessLedger& ledger() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static InProcessLedger* l = new InProcessLedger();
  return *l;
}

void noteReply(ConversationRecord& record, const transform::PromptCacheFigures& reply) {
  record.replied = true;
  record.lastReply = reply;
  if (reply.caching()) {
    record.cachedEver = true;
    record.lastCaching = reply;
  } else if (reply.prompt > transform::kCacheSignalMinPrompt) {
    // A short prompt without caching proves nothing and is not counted.
    ++record.uncachedReplies;
  }
}

// The explicit length, 1 + 8 + 1 = 10, keeps both NULs; without it the literal would end at the
// first.
std::string upstreamKey(std::string_view upstreamHost, std::string_view upstreamBasePath) {
  // A conversation's key starts with its fingerprint, never with NUL.
  std::string key("\0upstream\0", 10);
  key.append(upstreamHost).append(upstreamBasePath);
  return key;
}

transform::PromptCacheFigures cacheSignal(const std::optional<ConversationRecord>& record,
                                          const std::optional<ConversationRecord>& upstreamRecord,
                                          const transform::PromptCacheFigures& upstreamLast) {
  if (record && record->cachedEver) return record->lastCaching;
  // After a single counted uncached reply the upstream's figures still decide; the second lets the
  // conversation speak for itself.
  if (record && record->uncachedReplies >= 2) return record->lastReply;
  if (upstreamRecord && upstreamRecord->cachedEver) return upstreamRecord->lastCaching;
  return upstreamLast;
}

}  // namespace kevo::ledger

namespace kevo::ledger {

// Prices not named keep their defaults, a repeated name takes its last value, and one bad part
// rejects the whole text.
std::optional<Prices> parsePrices(std::string_view text) {
  Prices p;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t stop = std::min(text.find(' '), text.size());
    const std::string_view part = text.substr(0, stop);
    text.remove_prefix(stop);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = part.substr(0, eq), number = part.substr(eq + 1);
    double v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // Written as !(v >= 0) so that NaN, which from_chars accepts, is refused too; the end check
    // refuses "1.5x".
    if (ec != std::errc() || end != number.data() + number.size() || !(v >= 0)) return std::nullopt;
    if (name == "read")
      p.read = v;
    else if (name == "write")
      p.write = v;
    else if (name == "uncached")
      p.uncached = v;
    else
      return std::nullopt;
  }
  return p;
}

Prices pricesOf(const std::map<std::string, std::string>& table, std::string_view upstream) {
  auto it = table.find(std::string(upstream));
  if (it == table.end()) return {};
  return parsePrices(it->second).value_or(Prices{});
}

bool shouldCut(const GovernorView& v, const transform::CutEstimate& e, const Settings& s,
               const Prices& p) {
  if (!v.caching || v.cold) return true;
  if (v.requests < s.cutMinRequests || e.removed < s.pruneBatchTokens) return false;
  const double n = static_cast<double>(std::max(v.requests, s.cutMinRequests));
  const double saving = static_cast<double>(e.removed) * p.read * n;
  const double cost = static_cast<double>(e.rewritten) * (p.write - p.read);
  // Removing 10000 tokens at read 0.1 over 5 requests saves 5000; rewriting 4000 at write 1.25
  // costs 4600. A margin of 100 percent allows the cut (500000 > 460000), 110 does not (506000).
  return saving * 100 > cost * static_cast<double>(s.cutMarginPercent);
}

}  // namespace kevo::ledger
