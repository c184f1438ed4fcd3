#include "kevoproxy/util/utf8.h"

#include <cstdint>
#include <cstring>

namespace kevo::utf8 {

namespace {

// Index of the first byte at or after i that is not ASCII.
inline size_t skipAscii(const unsigned char* p, size_t i, size_t n) {
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Index of the first invalid byte, or n.
size_t firstInvalid(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (true) {
    i = skipAscii(p, i, n);
    if (i >= n) return n;
    size_t len = seqLen(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
}

inline bool isCont(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool valid(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  return firstInvalid(p, s.size()) == s.size();
}

std::string sanitize(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t bad = firstInvalid(p, n);
  if (bad == n) return std::string(s);
  std::string out;
  out.reserve(n + n / 8 + 8);
  out.append(s.data(), bad);
  size_t i = bad;
  while (i < n) {
    if (p[i] < 0x80) {
      size_t j = skipAscii(p, i, n);
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    size_t len = seqLen(p + i, n - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD", 3);
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string_view head(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  if (!isCont(s[n])) return s.substr(0, n);
  // s[n] continues a sequence: find its lead (at most three bytes back) and cut before
  // it when the sequence it starts reaches past the cut.
  size_t lead = n;
  for (int k = 0; k < 3 && lead > 0 && isCont(s[lead]); ++k) --lead;
  auto b = static_cast<unsigned char>(s[lead]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len > 1 && lead + len > n) return s.substr(0, lead);
  return s.substr(0, n);
}

std::string_view tail(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  size_t st = start;
  for (int k = 0; k < 3 && st < s.size() && isCont(s[st]); ++k) ++st;
  if (st < s.size() && isCont(s[st])) st = start;
  return s.substr(st);
}

}  // namespace kevo::utf8
