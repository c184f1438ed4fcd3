#include "kevoproxy/transform/context_limit.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kevoproxy/config/config.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/memo.h"

namespace kevo::transform {
namespace {

std::string_view strOf(const json::Value* v) {
  return v ? v->strOr() : std::string_view();
}

std::string_view roleOf(const json::Value& m) {
  return m.isObject() ? strOf(m.find("role")) : std::string_view();
}

// Call ids of an assistant message.
std::vector<std::string_view> callIds(const json::Value& m) {
  std::vector<std::string_view> ids;
  const json::Value* calls = m.isObject() ? m.find("tool_calls") : nullptr;
  if (!calls || !calls->isArray()) return ids;
  for (const json::Value& c : calls->arr())
    if (c.isObject()) ids.push_back(strOf(c.find("id")));
  return ids;
}

// For each message that carries calls, the index of the last result that answers
// one of them (0 when none): a result answers the nearest earlier call with its id,
// since agents and local servers reuse ids across turns ("call_0" every turn).
// Dropping a group is safe only when none of its calls is answered after it.
class Answers {
 public:
  explicit Answers(const json::Array& messages) : last_(messages.size(), 0) {
    std::unordered_map<std::string_view, size_t> nearestCall;
    for (size_t i = 0; i < messages.size(); ++i) {
      const json::Value& m = messages[i];
      if (roleOf(m) == "tool") {
        auto c = nearestCall.find(strOf(m.find("tool_call_id")));
        if (c != nearestCall.end()) last_[c->second] = i;
      } else {
        for (std::string_view id : callIds(m)) nearestCall[id] = i;
      }
    }
  }

  // True when no call of messages [k, e) is answered from index e on. A result in
  // the group answers a call in the group or one dropped before it.
  bool closed(size_t k, size_t e) const {
    for (size_t i = k; i < e; ++i)
      if (last_[i] >= e) return false;
    return true;
  }

 private:
  std::vector<size_t> last_;
};

}  // namespace

int64_t contextBudget(int64_t contextWindow) {
  return static_cast<int64_t>(static_cast<double>(contextWindow - replyReserve(contextWindow)) /
                              1.5);
}

int64_t enforceContextLimit(json::Array& messages, const Settings& s) {
  if (s.contextWindow < 1) return 0;
  const size_t n = messages.size();
  std::vector<int64_t> est(n);
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    est[i] = static_cast<int64_t>((json::compactSize(messages[i], memoStringSize) + 2) / 4);
    sum += est[i];
  }
  const int64_t budget = contextBudget(s.contextWindow);
  if (sum <= budget) return 0;

  std::optional<size_t> lastUser;
  for (size_t i = n; i-- > 0;)
    if (roleOf(messages[i]) == "user") {
      lastUser = i;
      break;
    }

  // Everything before k that is not a system message has been dropped: groups only
  // ever leave from the front, so k only moves forward.
  const Answers answers(messages);
  size_t k = 0;
  int64_t dropped = 0;
  const int64_t keep = std::max<int64_t>(s.keepRecent, 0) + 1;
  while (sum > budget) {
    while (k < n && roleOf(messages[k]) == "system") ++k;
    if (static_cast<int64_t>(n - k) <= keep) break;
    size_t e = k + 1;
    if (roleOf(messages[k]) == "assistant")
      while (e < n && roleOf(messages[e]) == "tool") ++e;
    if (lastUser && *lastUser >= k && *lastUser < e) break;
    if (!answers.closed(k, e)) break;
    for (size_t i = k; i < e; ++i) sum -= est[i];
    dropped += static_cast<int64_t>(e - k);
    k = e;
  }
  if (dropped == 0) return 0;

  // Keep the system messages met on the way and everything from k on.
  json::Array out;
  out.reserve(n - static_cast<size_t>(dropped));
  for (size_t i = 0; i < n; ++i)
    if (i >= k || roleOf(messages[i]) == "system") out.push_back(std::move(messages[i]));
  messages = std::move(out);
  return dropped;
}

}  // namespace kevo::transform
