#include "kevoproxy/ledger/ledger.h"

#include <utility>

namespace kevo::ledger {

std::string conversationKey(std::string_view fingerprint, std::string_view model,
                            std::string_view upstreamHost, std::string_view upstreamBasePath) {
  std::string key;
  key.reserve(fingerprint.size() + model.size() + upstreamHost.size() + upstreamBasePath.size() +
              2);
  key.append(fingerprint).push_back('\0');
  key.append(model).push_back('\0');
  key.append(upstreamHost).append(upstreamBasePath);
  return key;
}

size_t InProcessLedger::entryBytes(const std::string& key) {
  // The key is held twice (table and list), plus a list node and a table node.
  return 2 * (sizeof(std::string) + key.size()) + sizeof(Entry) + 4 * sizeof(void*);
}

std::optional<ConversationRecord> InProcessLedger::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.record;
}

std::optional<ConversationRecord> InProcessLedger::update(
    const std::string& key, const std::function<void(ConversationRecord&)>& change) {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  std::optional<ConversationRecord> before;
  if (it == table_.end()) {
    lru_.push_front(key);
    it = table_.emplace(key, Entry{{}, lru_.begin()}).first;
    bytes_ += entryBytes(key);
  } else {
    before = it->second.record;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  change(it->second.record);
  evictLocked();
  return before;
}

void InProcessLedger::evictLocked() {
  // The newest record always stays, whatever the bound.
  while (bytes_ > cap_ && lru_.size() > 1) {
    const std::string& oldest = lru_.back();
    bytes_ -= entryBytes(oldest);
    table_.erase(oldest);
    lru_.pop_back();
  }
}

void InProcessLedger::setCapBytes(size_t capBytes) {
  std::lock_guard lock(mu_);
  cap_ = capBytes;
  evictLocked();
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
  static InProcessLedger* l = new InProcessLedger();
  return *l;
}

transform::PromptCacheFigures cacheSignal(const std::optional<ConversationRecord>& record,
                                          const transform::PromptCacheFigures& upstream) {
  if (record && record->replied && record->lastReply.caching()) return record->lastReply;
  return upstream;
}

}  // namespace kevo::ledger
