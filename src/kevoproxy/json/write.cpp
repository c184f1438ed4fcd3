#include "kevoproxy/json/write.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// One string emitter, generic over its sink, serves the writers and the size-only
// pass, so that compactSize can never disagree with writeCompact.
//
// Strings are scanned 16 bytes at a time for the bytes that need attention: control
// characters, '"', '\\', '<', '>', '&' and every byte >= 0x80. Runs of other bytes are
// copied whole. A non-ASCII byte starts a UTF-8 sequence that is checked (the tree
// should hold valid UTF-8, but a stage may have cut a text badly): a valid sequence is
// copied, except U+2028 and U+2029 which are escaped, and an invalid byte is written as
// \ufffd, as Go's encoder does.

namespace kevo::json {

namespace {

// 0: copy; 1: ASCII byte that needs an escape; 2: byte >= 0x80.
constexpr uint8_t kClass[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x10
    0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20: '"' '&'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0,  // 0x30: '<' '>'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,  // 0x50: '\\'
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x80
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x90
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0xA0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0xB0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0xC0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0xD0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0xE0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0xF0
};

// The first byte in [p, end) that is not plainly copied.
inline const char* findSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i c1f = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(x, c1f), x));  // x <= 0x1F
    m = _mm_or_si128(m, x);                                         // x >= 0x80
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kClass[static_cast<uint8_t>(*p)] == 0) ++p;
  return p;
}

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or 0 when the
// byte at p does not start one (Go's utf8.DecodeRune rules).
inline size_t utf8Seq(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  size_t avail = static_cast<size_t>(end - p);
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (b0 < 0xF0) {
    if (avail < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (avail < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Sink that appends to a std::string, growing it by doubling.
class Writer {
 public:
  explicit Writer(std::string& s) : s_(s), pos_(s.size()), cap_(s.size()), d_(s.data()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { s_.resize(pos_); }

  void ensure(size_t n) {
    if (cap_ - pos_ < n) grow(n);
  }
  // Unchecked writes: the caller ensured room.
  void raw(char c) { d_[pos_++] = c; }
  void raw(const char* p, size_t n) {
    std::memcpy(d_ + pos_, p, n);
    pos_ += n;
  }
  void put(char c) {
    ensure(1);
    raw(c);
  }
  void put(const char* p, size_t n) {
    ensure(n);
    raw(p, n);
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

 private:
  void grow(size_t n) {
    size_t want = std::max({cap_ * 2, pos_ + n, size_t{256}, s_.capacity()});
    s_.resize(want);
    d_ = s_.data();
    cap_ = want;
  }

  std::string& s_;
  size_t pos_;
  size_t cap_;
  char* d_;
};

// Sink that only counts.
struct Counter {
  size_t n = 0;
  void ensure(size_t) {}
  void raw(char) { ++n; }
  void raw(const char*, size_t k) { n += k; }
  void put(char) { ++n; }
  void put(const char*, size_t k) { n += k; }
  void put(std::string_view s) { n += s.size(); }
};

template <class Sink>
void emitString(std::string_view s, Sink& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Room for every source byte plus the quotes; each escape adds at most 6 more.
  out.ensure(s.size() + 2);
  out.raw('"');
  while (true) {
    const char* q = findSpecial(p, end);
    out.raw(p, static_cast<size_t>(q - p));
    if (q == end) break;
    unsigned char c = static_cast<unsigned char>(*q);
    out.ensure(6);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.raw("\\\"", 2);
          break;
        case '\\':
          out.raw("\\\\", 2);
          break;
        case '\n':
          out.raw("\\n", 2);
          break;
        case '\r':
          out.raw("\\r", 2);
          break;
        case '\t':
          out.raw("\\t", 2);
          break;
        case '\b':
          out.raw("\\b", 2);
          break;
        case '\f':
          out.raw("\\f", 2);
          break;
        default: {  // other controls, '<', '>', '&'
          char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.raw(e, 6);
        }
      }
      p = q + 1;
      continue;
    }
    auto uq = reinterpret_cast<const unsigned char*>(q);
    size_t len = utf8Seq(uq, reinterpret_cast<const unsigned char*>(end));
    if (len == 0) {
      out.raw("\\ufffd", 6);
      p = q + 1;
    } else if (len == 3 && c == 0xE2 && uq[1] == 0x80 && (uq[2] == 0xA8 || uq[2] == 0xA9)) {
      out.raw(uq[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p = q + 3;
    } else {
      out.raw(q, len);
      p = q + len;
    }
  }
  out.raw('"');
}

template <class Sink>
void emitCompact(const Value& v, Sink& out) {
  switch (v.kind()) {
    case Kind::Null:
      out.put("null", 4);
      return;
    case Kind::Bool:
      if (v.asBool()) {
        out.put("true", 4);
      } else {
        out.put("false", 5);
      }
      return;
    case Kind::Number:
      out.put(v.numberText());
      return;
    case Kind::String:
      emitString(v.str(), out);
      return;
    case Kind::Array: {
      const Array& a = v.arr();
      out.put('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.put(',');
        emitCompact(a[i], out);
      }
      out.put(']');
      return;
    }
    case Kind::Object: {
      const Object& o = v.obj();
      out.put('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out.put(',');
        emitString(o[i].first, out);
        out.put(':');
        emitCompact(o[i].second, out);
      }
      out.put('}');
      return;
    }
  }
}

void newline(Writer& out, int level) {
  out.ensure(1 + 2 * static_cast<size_t>(level));
  out.raw('\n');
  for (int i = 0; i < level; ++i) out.raw("  ", 2);
}

// Go's json.MarshalIndent(v, "", "  ").
void emitIndented(const Value& v, Writer& out, int level) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& a = v.arr();
      if (a.empty()) {
        out.put("[]", 2);
        return;
      }
      out.put('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.put(',');
        newline(out, level + 1);
        emitIndented(a[i], out, level + 1);
      }
      newline(out, level);
      out.put(']');
      return;
    }
    case Kind::Object: {
      const Object& o = v.obj();
      if (o.empty()) {
        out.put("{}", 2);
        return;
      }
      out.put('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out.put(',');
        newline(out, level + 1);
        emitString(o[i].first, out);
        out.put(": ", 2);
        emitIndented(o[i].second, out, level + 1);
      }
      newline(out, level);
      out.put('}');
      return;
    }
    default:
      emitCompact(v, out);
  }
}

}  // namespace

void writeCompact(const Value& v, std::string& out) {
  Writer w(out);
  emitCompact(v, w);
}

std::string writeCompact(const Value& v) {
  std::string out;
  writeCompact(v, out);
  return out;
}

size_t compactSize(const Value& v) {
  Counter c;
  emitCompact(v, c);
  return c.n;
}

std::string writeIndented(const Value& v) {
  std::string out;
  {
    Writer w(out);
    emitIndented(v, w, 0);
  }
  return out;
}

void writeString(std::string_view s, std::string& out) {
  Writer w(out);
  emitString(s, w);
}

std::string quoteString(std::string_view s) {
  std::string out;
  writeString(s, out);
  return out;
}

}  // namespace kevo::json
