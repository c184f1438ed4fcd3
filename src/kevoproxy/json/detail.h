#pragma once
// Internals shared by the json .cpp files; not for other layers.

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kevoproxy/json/value.h"

namespace kevo::json::detail {

// Byte order of keys (what std::string's operator< does, inlined for short keys).
inline bool keyLess(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : __builtin_memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Fills order[0, n) with the indices of first[0, n) in ascending key order; equal
// keys keep their input order (stable), so the last of them comes last.
void sortMembers(Member* first, uint32_t n, uint32_t* order);

#if defined(__SSE2__)
inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Bytes [p, p + n), 0 < n < 16, as one vector with zeros after them (callers mask those
// lanes off), built from overlapping scalar loads that stay within [p, p + n).
inline __m128i loadTail(const char* p, size_t n) {
  uint64_t lo, hi = 0;
  if (n >= 8) {
    lo = load8(p);
    if (n > 8) hi = load8(p + n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    lo = load4(p) | ((load4(p + n - 4) >> (8 * (8 - n))) << 32);
  } else {
    lo = static_cast<uint8_t>(p[0]);
    if (n > 1) lo |= static_cast<uint64_t>(static_cast<uint8_t>(p[1])) << 8;
    if (n > 2) lo |= static_cast<uint64_t>(static_cast<uint8_t>(p[2])) << 16;
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// Copies 64 bytes (both ranges must hold them).
inline void copy64(char* o, const char* p) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 48), d);
}
#endif

}  // namespace kevo::json::detail
