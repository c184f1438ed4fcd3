#include "kevoproxy/json/write.h"

#include "kevoproxy/json/detail.h"
#include "kevoproxy/util/utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Strings dominate the bytes of a request body, so their escaping is the hot loop.
//
// The bytes that need attention are the ASCII ones that take an escape (controls, '"',
// '\\', '<', '>', '&') and the non-ASCII ones. Long strings go in 64-byte chunks: one
// 64-bit mask of those bytes per chunk (four SSE2 compares, SSE2 being part of every
// x86-64), and between two of them the text is moved with fixed 64-byte copies, so the
// loop branches once per escape but mispredicts about once per chunk (escapes are
// dense in tool outputs: about one per 30 bytes). Short strings and tails go 16 bytes at
// a time: the block is stored whole and the output advances to the first such byte.
//
// Non-ASCII text must be valid UTF-8 (the parser guarantees it, but a stage may have
// cut a text badly): at the first non-ASCII byte of a string the rest of it is checked
// once with simdjson's validator. When valid, only the lead byte 0xE2 still needs a look
// (U+2028 and U+2029 are escaped). When not, the rest of that string goes through a
// byte-wise path that writes every invalid byte as \ufffd, as Go's encoder does.
//
// Output goes to a per-thread buffer that keeps its size between calls and is appended
// to the caller's string in one copy, so a warm writer neither grows, zero-fills nor
// touches fresh pages.
//
// The size-only pass counts the same escapes with SIMD lane counters, block by block,
// without branching on each one. The fuzz target and the tests hold the two to equal
// results.

namespace kevo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

#if !defined(__SSE2__)
// 0: copied; 1: ASCII byte written as an escape; 2: byte >= 0x80.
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
#endif

// The escape of every ASCII byte of class 1, padded to 8 bytes so that it is copied
// with one fixed-size store.
struct Escapes {
  uint8_t len[128] = {};
  char text[128][8] = {};
  constexpr Escapes() {
    for (int c = 0; c < 128; ++c) {
      char* t = text[c];
      switch (c) {
        case '"':
          t[0] = '\\', t[1] = '"', len[c] = 2;
          break;
        case '\\':
          t[0] = '\\', t[1] = '\\', len[c] = 2;
          break;
        case '\n':
          t[0] = '\\', t[1] = 'n', len[c] = 2;
          break;
        case '\r':
          t[0] = '\\', t[1] = 'r', len[c] = 2;
          break;
        case '\t':
          t[0] = '\\', t[1] = 't', len[c] = 2;
          break;
        case '\b':
          t[0] = '\\', t[1] = 'b', len[c] = 2;
          break;
        case '\f':
          t[0] = '\\', t[1] = 'f', len[c] = 2;
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            t[0] = '\\', t[1] = 'u', t[2] = '0', t[3] = '0';
            t[4] = kHex[c >> 4], t[5] = kHex[c & 0xF];
            len[c] = 6;
          } else {
            t[0] = static_cast<char>(c);
            len[c] = 1;
          }
      }
    }
  }
};
constexpr Escapes kEsc;

// U+2028 or U+2029 at p (p[0] == 0xE2, at least 3 bytes left): which one, else 0.
inline int lineSep(const unsigned char* p) {
  if (p[1] != 0x80) return 0;
  if (p[2] == 0xA8) return 8;
  if (p[2] == 0xA9) return 9;
  return 0;
}

inline bool validUtf8(const char* p, size_t n) {
  return simdjson::validate_utf8(p, n);
}

#if defined(__SSE2__)
struct Vec {
  __m128i quote = _mm_set1_epi8('"');
  __m128i bslash = _mm_set1_epi8('\\');
  __m128i lt = _mm_set1_epi8('<');
  __m128i gt = _mm_set1_epi8('>');
  __m128i amp = _mm_set1_epi8('&');
  __m128i c1f = _mm_set1_epi8(0x1F);
  __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));

  __m128i b80 = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i bA9 = _mm_set1_epi8(static_cast<char>(0xA9));

  // Lanes of x (the 16 bytes at p) that start U+2028 or U+2029 (E2 80 A8/A9); reads
  // p[1..17], which the caller guarantees are inside the string.
  __m128i lineSeps(__m128i x, const char* p) const {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    __m128i m = _mm_and_si128(_mm_cmpeq_epi8(x, e2), _mm_cmpeq_epi8(x1, b80));
    // A8 | 1 == A9 | 1 == A9
    return _mm_and_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x2, _mm_set1_epi8(1)), bA9));
  }

  // ASCII bytes of class 1.
  __m128i escapes(__m128i x) const {
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    return _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(x, c1f), x));  // x <= 0x1F
  }
};
#endif

// Writes through a raw cursor into a per-thread buffer that keeps its size between
// calls (no growth, no zero fill, no fresh pages once warm), and appends the result to
// the target string in one copy at the end. Room is kept for whole 16-byte stores and
// 8-byte escapes beyond what is written.
//
// A large value (a hint from kKeep up) is written straight into the target instead,
// reserved to the hint and sized up a step at a time: a buffer that grows by doubling
// and is then copied would hold two to three times the output at once.
class Writer {
 public:
  static constexpr size_t kSlack = 80;
  // A buffer grown beyond this is released after use.
  static constexpr size_t kKeep = size_t{16} << 20;
  // How far the target is sized up ahead of the cursor when written directly.
  static constexpr size_t kDirectStep = size_t{1} << 20;

  explicit Writer(std::string& target, size_t sizeHint = 0)
      : target_(target), direct_(sizeHint >= kKeep), buf_(direct_ ? target : buffer()) {
    base_ = direct_ ? target.size() : 0;
    if (direct_) target.reserve(base_ + sizeHint + sizeHint / 16 + kSlack);
    cur_ = buf_.data() + base_;
    lim_ = buf_.data() + buf_.size();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    const size_t used = static_cast<size_t>(cur_ - buf_.data());
    if (direct_) {
      target_.resize(used);
      return;
    }
    target_.append(buf_.data(), used);
    if (buf_.size() > kKeep) std::string().swap(buf_);
  }

  // Makes room for n more bytes plus the slack.
  void ensure(size_t n) {
    if (static_cast<size_t>(lim_ - cur_) < n + kSlack) grow(n + kSlack);
  }
  void put(char c) {
    ensure(1);
    *cur_++ = c;
  }
  void put(const char* p, size_t n) {
    ensure(n);
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }

  char* cur_;
  char* lim_;

 private:
  static std::string& buffer() {
    thread_local std::string b;
    return b;
  }

  void grow(size_t n) {
    size_t used = static_cast<size_t>(cur_ - buf_.data());
    size_t want = direct_ ? used + std::max(n, kDirectStep)
                          : std::max({buf_.size() * 2, used + n, size_t{4096}});
    // Within the reserved capacity this fills only the new step.
    if (direct_ && want > buf_.capacity()) want = std::max(want, buf_.capacity() * 2);
    buf_.resize(want);
    cur_ = buf_.data() + used;
    lim_ = buf_.data() + want;
  }

  std::string& target_;
  const bool direct_;
  std::string& buf_;
  size_t base_ = 0;
};

// The rest of a string that holds invalid UTF-8, byte by byte.
char* writeSlow(const unsigned char* p, const unsigned char* end, char* o) {
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      std::memcpy(o, kEsc.text[c], 8);
      o += kEsc.len[c];
      ++p;
      continue;
    }
    size_t len = utf8::seqLen(p, static_cast<size_t>(end - p));
    if (len == 0) {
      std::memcpy(o, "\\ufffd", 6);
      o += 6;
      ++p;
    } else if (len == 3 && c == 0xE2 && lineSep(p)) {
      std::memcpy(o, lineSep(p) == 8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      p += 3;
    } else {
      std::memcpy(o, p, len);
      o += len;
      p += len;
    }
  }
  return o;
}

size_t sizeSlow(const unsigned char* p, const unsigned char* end) {
  size_t n = 0;
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      n += kEsc.len[c];
      ++p;
      continue;
    }
    size_t len = utf8::seqLen(p, static_cast<size_t>(end - p));
    if (len == 0) {
      n += 6;
      ++p;
    } else if (len == 3 && c == 0xE2 && lineSep(p)) {
      n += 6;
      p += 3;
    } else {
      n += len;
      p += len;
    }
  }
  return n;
}

// Escapes [p, end) to o until done, or (when !kChecked) until a non-ASCII byte, where
// it stops with p on it. kChecked: the bytes are known to be valid UTF-8, so only the
// lead byte 0xE2 needs a look. kRoomy: the output has room for 6 bytes per source byte
// and the slack, so no room checks.
template <bool kChecked, bool kRoomy>
char* escapeRun(const char*& pp, const char* end, char* o, Writer& w) {
  const char* p = pp;
  auto room = [&](size_t extra) {
    if constexpr (!kRoomy) {
      if (static_cast<size_t>(w.lim_ - o) < static_cast<size_t>(end - p) + extra + Writer::kSlack) {
        w.cur_ = o;
        w.ensure(static_cast<size_t>(end - p) + extra + 8);
        o = w.cur_;
      }
    }
  };
#if defined(__SSE2__)
  const Vec v;
  while (p < end) {
    size_t left = static_cast<size_t>(end - p);
    __m128i x;
    unsigned lanes = 0xFFFF;
    if (left >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      x = detail::loadTail(p, left);
      lanes = (1u << left) - 1;
    }
    __m128i m = v.escapes(x);
    if constexpr (kChecked) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(x, v.e2));
    } else {
      m = _mm_or_si128(m, x);  // x >= 0x80
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m)) & lanes;
    if (mask == 0) {
      size_t k = left >= 16 ? 16 : left;
      p += k;
      o += k;
      continue;
    }
    int k = __builtin_ctz(mask);
    p += k;
    o += k;
#else
  while (p < end) {
    uint8_t cls = kClass[static_cast<uint8_t>(*p)];
    if (cls == 0 || (kChecked && cls == 2 && static_cast<uint8_t>(*p) != 0xE2)) {
      *o++ = *p++;
      continue;
    }
#endif
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      room(6);
      std::memcpy(o, kEsc.text[c], 8);
      o += kEsc.len[c];
      ++p;
      continue;
    }
    if constexpr (!kChecked) break;
    if (end - p >= 3 && lineSep(reinterpret_cast<const unsigned char*>(p))) {
      room(6);
      std::memcpy(o, p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      o += 6;
      p += 3;
    } else {
      *o++ = *p++;
    }
  }
  pp = p;
  return o;
}

#if defined(__SSE2__)

// Escapes [p, end) in 64-byte chunks while at least 128 bytes remain (the copies read
// up to 127 bytes ahead), stopping early (when !kChecked) with p on a non-ASCII byte.
// The specials of a chunk come from one 64-bit mask; between two of them the bytes are
// moved with four fixed 16-byte copies whatever the distance, so the loop branches once
// per special and mispredicts about once per chunk instead of once per special.
template <bool kChecked>
char* escapeChunks(const char*& pp, const char* end, char* o, Writer& w) {
  const char* p = pp;
  const Vec v;
  while (end - p >= 128) {
    // Room for this chunk at 6 output bytes per source byte, and for the rest of the
    // string at one per byte: what escapeRun expects when it takes over.
    const size_t need = 6 * 64 + static_cast<size_t>(end - p);
    if (static_cast<size_t>(w.lim_ - o) < need + Writer::kSlack) {
      w.cur_ = o;
      w.ensure(need);
      o = w.cur_;
    }
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      __m128i b = v.escapes(x);
      if constexpr (kChecked) {
        // Only a line separator needs a stop (the chunk has 2 more bytes after it).
        b = _mm_or_si128(b, v.lineSeps(x, p + 16 * i));
      } else {
        b = _mm_or_si128(b, x);
      }
      m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(b))) << (16 * i);
    }
    size_t pos = 0;
    while (m != 0) {
      size_t k = static_cast<size_t>(__builtin_ctzll(m));
      detail::copy64(o, p + pos);
      o += k - pos;
      auto c = static_cast<unsigned char>(p[k]);
      if (c < 0x80) {
        std::memcpy(o, kEsc.text[c], 8);
        o += kEsc.len[c];
        pos = k + 1;
        m &= m - 1;
        continue;
      }
      if constexpr (!kChecked) {
        pp = p + k;
        return o;
      } else {
        if (lineSep(reinterpret_cast<const unsigned char*>(p + k))) {
          std::memcpy(o, p[k + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
          o += 6;
          pos = k + 3;
        } else {
          *o++ = p[k];
          pos = k + 1;
        }
        m = pos >= 64 ? 0 : m & (~uint64_t{0} << pos);
      }
    }
    if (pos < 64) {
      detail::copy64(o, p + pos);
      o += 64 - pos;
      pos = 64;
    }
    p += pos;
  }
  pp = p;
  return o;
}
#endif

template <bool kChecked>
char* escapeAll(const char*& p, const char* end, char* o, Writer& w, bool roomy) {
#if defined(__SSE2__)
  o = escapeChunks<kChecked>(p, end, o, w);
  if (!kChecked && p < end && static_cast<unsigned char>(*p) >= 0x80) return o;
#endif
  return roomy ? escapeRun<kChecked, true>(p, end, o, w) : escapeRun<kChecked, false>(p, end, o, w);
}

void writeStr(std::string_view s, Writer& w) {
  const size_t n = s.size();
  w.ensure(n + 2);
  const bool roomy = static_cast<size_t>(w.lim_ - w.cur_) >= 6 * n + 2 + Writer::kSlack;
  char* o = w.cur_;
  const char* p = s.data();
  const char* const end = p + n;
  *o++ = '"';
  o = escapeAll<false>(p, end, o, w, roomy);
  if (p < end) {
    // A non-ASCII byte: check the rest of the string once.
    if (validUtf8(p, static_cast<size_t>(end - p))) {
      o = escapeAll<true>(p, end, o, w, roomy);
    } else {
      w.cur_ = o;
      w.ensure(6 * static_cast<size_t>(end - p) + 1);
      o = writeSlow(reinterpret_cast<const unsigned char*>(p),
                    reinterpret_cast<const unsigned char*>(end), w.cur_);
    }
  }
  *o++ = '"';
  w.cur_ = o;
}

#if defined(__SSE2__)
// kLaneMask[n]: the first n lanes set.
struct LaneMasks {
  alignas(16) uint8_t m[17][16] = {};
  constexpr LaneMasks() {
    for (int n = 0; n <= 16; ++n) {
      for (int i = 0; i < n; ++i) m[n][i] = 0xFF;
    }
  }
};
constexpr LaneMasks kLaneMask;
#endif

size_t sizeStr(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  size_t n = 2 + s.size();  // the quotes and every byte once; escapes add the rest
#if defined(__SSE2__)
  const Vec v;
  const __m128i nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  const __m128i tab = _mm_set1_epi8('\t'), bs = _mm_set1_epi8('\b');
  const __m128i ff = _mm_set1_epi8('\f'), zero = _mm_setzero_si128();
  // Per-lane counts of two-byte escapes (add 1) and \u00xx escapes (add 5), summed
  // into n before a lane can overflow.
  __m128i acc1 = zero, acc5 = zero;
  int blocks = 0;
  auto flush = [&] {
    __m128i s1 = _mm_sad_epu8(acc1, zero), s5 = _mm_sad_epu8(acc5, zero);
    n += static_cast<size_t>(_mm_cvtsi128_si64(s1)) +
         static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s1, s1)));
    n += 5 * (static_cast<size_t>(_mm_cvtsi128_si64(s5)) +
              static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s5, s5))));
    acc1 = acc5 = zero;
    blocks = 0;
  };
  bool checked = false;  // the rest of the string is known to be valid UTF-8
  while (p < end) {
    size_t left = static_cast<size_t>(end - p);
    __m128i x, lanes;
    if (left >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_set1_epi8(-1);
    } else {
      x = detail::loadTail(p, left);
      lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneMask.m[left]));
    }
    if (_mm_movemask_epi8(x) != 0) {
      if (!checked) {
        if (!validUtf8(p, left)) {
          flush();
          return n - left +
                 sizeSlow(reinterpret_cast<const unsigned char*>(p),
                          reinterpret_cast<const unsigned char*>(end));
        }
        checked = true;
      }
      if (left >= 18) {
        // Line separators (3 bytes written as 6) from one mask; they are rare.
        auto e = static_cast<unsigned>(_mm_movemask_epi8(v.lineSeps(x, p)));
        for (; e != 0; e &= e - 1) n += 3;
      } else {
        auto e = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, v.e2)));
        while (e != 0) {
          const char* q = p + __builtin_ctz(e);
          e &= e - 1;
          if (end - q >= 3 && lineSep(reinterpret_cast<const unsigned char*>(q))) n += 3;
        }
      }
    }
    __m128i all = _mm_and_si128(v.escapes(x), lanes);
    __m128i two = _mm_or_si128(_mm_cmpeq_epi8(x, v.quote), _mm_cmpeq_epi8(x, v.bslash));
    two = _mm_or_si128(two, _mm_or_si128(_mm_cmpeq_epi8(x, nl), _mm_cmpeq_epi8(x, cr)));
    two = _mm_or_si128(two, _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, bs)));
    two = _mm_and_si128(_mm_or_si128(two, _mm_cmpeq_epi8(x, ff)), lanes);
    acc1 = _mm_sub_epi8(acc1, two);  // matches are -1
    acc5 = _mm_sub_epi8(acc5, _mm_andnot_si128(two, all));
    p += left >= 16 ? 16 : left;
    if (++blocks == 255) flush();
  }
  flush();
#else
  bool checked = false;
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      n += kEsc.len[c] - 1u;
      ++p;
      continue;
    }
    if (!checked) {
      if (!validUtf8(p, static_cast<size_t>(end - p))) {
        return n - static_cast<size_t>(end - p) +
               sizeSlow(reinterpret_cast<const unsigned char*>(p),
                        reinterpret_cast<const unsigned char*>(end));
      }
      checked = true;
    }
    if (c == 0xE2 && end - p >= 3 && lineSep(reinterpret_cast<const unsigned char*>(p))) n += 3;
    ++p;
  }
#endif
  return n;
}

struct Counter {
  size_t n = 0;
  StringSizer sizer = nullptr;
  void put(char) { ++n; }
  void put(const char*, size_t k) { n += k; }
  void put(std::string_view s) { n += s.size(); }
};

inline void string(std::string_view s, Writer& w) {
  writeStr(s, w);
}
inline void string(std::string_view s, Counter& c) {
  c.n += c.sizer && s.size() >= kSizerMinBytes ? c.sizer(s) : sizeStr(s);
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
      string(v.str(), out);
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
        string(o[i].first, out);
        out.put(':');
        emitCompact(o[i].second, out);
      }
      out.put('}');
      return;
    }
  }
}

// Output gathered into parts of about pieceBytes, each handed on when full.
struct PieceSink {
  size_t pieceBytes;
  const std::function<void(std::string_view)>& piece;
  std::string buf;

  void flushIfFull() {
    if (buf.size() < pieceBytes) return;
    piece(buf);
    buf.clear();
  }
};

// Where a cut of s at about `at` falls: before a byte that is not a UTF-8
// continuation byte, so that no character, valid or not, is split and each part
// is escaped as it is inside the whole string.
size_t cutAt(std::string_view s, size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

void stringPieces(std::string_view s, PieceSink& out) {
  if (s.size() <= out.pieceBytes) {
    writeString(s, out.buf);
    out.flushIfFull();
    return;
  }
  out.buf.push_back('"');
  std::string quoted;
  for (size_t from = 0; from < s.size();) {
    const size_t to = cutAt(s, from + out.pieceBytes);
    quoted.clear();
    writeString(s.substr(from, to - from), quoted);
    out.buf.append(quoted, 1, quoted.size() - 2);
    out.flushIfFull();
    from = to;
  }
  out.buf.push_back('"');
}

void emitPieces(const Value& v, PieceSink& out) {
  switch (v.kind()) {
    case Kind::String:
      stringPieces(v.str(), out);
      return;
    case Kind::Array: {
      const Array& a = v.arr();
      out.buf.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.buf.push_back(',');
        emitPieces(a[i], out);
      }
      out.buf.push_back(']');
      return;
    }
    case Kind::Object: {
      const Object& o = v.obj();
      out.buf.push_back('{');
      for (size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out.buf.push_back(',');
        stringPieces(o[i].first, out);
        out.buf.push_back(':');
        emitPieces(o[i].second, out);
      }
      out.buf.push_back('}');
      return;
    }
    default:
      writeCompact(v, out.buf);
      out.flushIfFull();
  }
}

}  // namespace

void writeCompact(const Value& v, std::string& out) {
  Writer w(out);
  emitCompact(v, w);
}

void writeCompact(const Value& v, std::string& out, size_t sizeHint) {
  Writer w(out, sizeHint);
  emitCompact(v, w);
}

std::string writeCompact(const Value& v) {
  std::string out;
  writeCompact(v, out);
  return out;
}

void writeCompactPieces(const Value& v, size_t pieceBytes,
                        const std::function<void(std::string_view)>& piece) {
  PieceSink out{std::max<size_t>(pieceBytes, 1), piece, {}};
  emitPieces(v, out);
  if (!out.buf.empty()) piece(out.buf);
}

size_t compactSize(const Value& v) {
  Counter c;
  emitCompact(v, c);
  return c.n;
}

size_t compactStringSize(std::string_view s) {
  return sizeStr(s);
}

size_t compactSize(const Value& v, StringSizer sizer) {
  Counter c;
  c.sizer = sizer;
  emitCompact(v, c);
  return c.n;
}

void writeString(std::string_view s, std::string& out) {
  Writer w(out);
  writeStr(s, w);
}

std::string quoteString(std::string_view s) {
  std::string out;
  writeString(s, out);
  return out;
}

}  // namespace kevo::json
