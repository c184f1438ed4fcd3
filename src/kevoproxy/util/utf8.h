#pragma once
// UTF-8 helpers. All sizes are bytes; cuts drop broken multi-byte sequences at their edges.

#include <cstddef>
#include <string>
#include <string_view>

namespace kevo::utf8 {

// Length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80) within avail
// bytes, or 0 when that byte does not start one (the rules of Go's utf8.DecodeRune:
// no overlong forms, no surrogates, nothing above U+10FFFF).
inline size_t seqLen(const unsigned char* p, size_t avail) {
  unsigned char b0 = p[0];
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

bool valid(std::string_view s);
// Copy with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);
// The first at most n bytes, without a broken sequence at the cut end.
std::string_view head(std::string_view s, size_t n);
// The last at most n bytes, without a broken sequence at the cut start.
std::string_view tail(std::string_view s, size_t n);

}  // namespace kevo::utf8
