#include "kevoproxy/json/value.h"

#include <algorithm>
#include <limits>

#include "kevoproxy/json/detail.h"

namespace kevo::json {

namespace detail {

void normalizeMembers(Member* first, size_t n, Object& out) {
  // Already strictly ascending (common for bodies we wrote ourselves): move as is.
  size_t i = 1;
  while (i < n && first[i - 1].first < first[i].first) ++i;
  if (i >= n) {
    out.reserve(out.size() + n);
    for (size_t k = 0; k < n; ++k) out.push_back(std::move(first[k]));
    return;
  }
  // Stable insertion sort (objects are small); for larger ones, a stable sort.
  if (n <= 32) {
    for (size_t k = i; k < n; ++k) {
      if (!(first[k].first < first[k - 1].first)) continue;
      Member tmp = std::move(first[k]);
      size_t j = k;
      do {
        first[j] = std::move(first[j - 1]);
        --j;
      } while (j > 0 && tmp.first < first[j - 1].first);
      first[j] = std::move(tmp);
    }
  } else {
    std::stable_sort(first, first + n,
                     [](const Member& a, const Member& b) { return a.first < b.first; });
  }
  // Keep the last of every run of equal keys.
  out.reserve(out.size() + n);
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && first[k].first == first[k + 1].first) continue;
    out.push_back(std::move(first[k]));
  }
}

}  // namespace detail

Value::Value(Object o) {
  Object sorted;
  detail::normalizeMembers(o.data(), o.size(), sorted);
  v_ = std::move(sorted);
}

namespace {

Object::const_iterator lowerBound(const Object& o, std::string_view key) {
  return std::lower_bound(o.begin(), o.end(), key,
                          [](const Member& m, std::string_view k) { return m.first < k; });
}

}  // namespace

std::optional<int64_t> Value::asInt() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = numberText();
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && t[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= t.size()) return std::nullopt;
  if (t[i] == '0' && t.size() != i + 1) return std::nullopt;  // leading zero
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (acc < kMin / 10 || (acc == kMin / 10 && d > -(kMin % 10))) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Object& o = obj();
  auto it = lowerBound(o, key);
  if (it == o.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(std::string key, Value v) {
  Object& o = obj();
  auto it = o.begin() + (lowerBound(o, key) - o.cbegin());
  if (it != o.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  it = o.emplace(it, std::move(key), std::move(v));
  return it->second;
}

bool Value::erase(std::string_view key) {
  if (!isObject()) return false;
  Object& o = obj();
  auto it = o.begin() + (lowerBound(o, key) - o.cbegin());
  if (it == o.end() || it->first != key) return false;
  o.erase(it);
  return true;
}

}  // namespace kevo::json
