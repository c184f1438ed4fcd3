/*
 * Builds and edits objects as vectors of members kept in ascending key order with unique keys. The
 * constructor establishes that order, and find, set and erase rely on it for binary search, so a
 * key changed in place through obj() can make lookups miss. Number literals stay text until asInt
 * reads them.
 */
#include "kevoproxy/json/value.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kevoproxy/json/detail.h"

namespace kevo::json {

namespace detail {

// Fills order with the indices of the members in key order and moves no member; order needs room
// for n entries.
void sortMembers(Member* first, uint32_t n, uint32_t* order) {
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Stable insertion sort of indices (objects are small); a stable sort for big ones.
  if (n <= 32) {
    for (uint32_t k = 1; k < n; ++k) {
      uint32_t t = order[k];
      uint32_t j = k;
      // Strict comparison stops at an equal key, which keeps duplicates in input order: keys b, a,
      // a give 1, 2, 0, and the constructor then drops index 1.
      while (j > 0 && keyLess(first[t].first, first[order[j - 1]].first)) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = t;
    }
  } else {
    std::stable_sort(order, order + n, [first](uint32_t a, uint32_t b) {
      return keyLess(first[a].first, first[b].first);
    });
  }
}

}  // namespace detail

Value::Value(Object o) {
  // Fast path: already strictly ascending (objects built in order, or written by us).
  size_t n = o.size();
  // Equal neighbours also end this scan, so duplicates reach the sorting path.
  size_t i = 1;
  while (i < n && detail::keyLess(o[i - 1].first, o[i].first)) ++i;
  if (i < n) {
    std::vector<uint32_t> order(n);
    detail::sortMembers(o.data(), static_cast<uint32_t>(n), order.data());
    Object sorted;
    sorted.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      // Of equal keys (adjacent, in input order) the last wins.
      if (k + 1 < n && o[order[k]].first == o[order[k + 1]].first) continue;
      sorted.push_back(std::move(o[order[k]]));
    }
    o = std::move(sorted);
  }
  v_ = std::move(o);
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
    // Tested before the multiplication, which could overflow. At acc -922337203685477580 a digit 8
    // still fits and lands on INT64_MIN, while 9 is refused.
    if (acc < kMin / 10 || (acc == kMin / 10 && d > -(kMin % 10))) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus gives none.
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

// Throws std::bad_variant_access on a non-object. Inserting may move members, so earlier pointers
// from find can dangle.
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
