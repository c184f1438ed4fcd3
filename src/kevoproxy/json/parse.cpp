#include "kevoproxy/json/parse.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "kevoproxy/json/detail.h"
#include "kevoproxy/util/utf8.h"

// Design notes.
//
// simdjson On-Demand does the structural work (stage 1: UTF-8 check, string and
// token boundaries; the iterator: commas, colons, brackets). Scalars are taken as
// raw tokens and decoded here instead of by simdjson's getters, because:
//  - number literals must be kept exactly (raw_json_token, checked against the JSON
//    grammar below);
//  - strings are decoded with Go's rules: an unpaired surrogate escape becomes U+FFFD
//    (simdjson rejects it), so no pre-scan and no repaired copy of the body are needed;
//  - a string without a backslash (the common case) is one copy, and escaped text is
//    decoded with a table and 64-byte chunk copies (see decodeString);
//  - simdjson's On-Demand getters are compiled for the build's baseline (its portable
//    "fallback" kernel here), while stage 1 dispatches at run time (AVX-512 or AVX2).
// Members are gathered on per-thread scratch stacks and each container is built once,
// at its exact size; objects are sorted through an index array, the last duplicate
// winning. The parser and the scratch are per thread and reused, so a warm parse
// touches no fresh memory besides the tree itself.
//
// The input is read in place when simdjson's 64 bytes of padding after it lie on the
// same memory page (so reading them cannot fault; what they hold does not change the
// result), else copied once into a per-thread padded buffer; parsePadded skips the
// check. Sanitizer builds always copy.
//
// The text must hold exactly one JSON value, blanks around it aside: a body with
// data after its value is not read as its valid prefix. Invalid UTF-8 is handled
// lazily: stage 1 rejects it, then a copy with every invalid byte replaced by U+FFFD is
// parsed. Nesting deeper than kMaxDepth is rejected before the recursion gets deep.

namespace kevo::json {

namespace {

namespace od = simdjson::ondemand;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kPad = simdjson::SIMDJSON_PADDING;
static_assert(kParsePadding >= kPad);
// Per-thread buffers above this size are released after use.
constexpr size_t kKeepBytes = size_t{16} << 20;
// Strings from this size are decoded into their own string, not the scratch buffer.
constexpr size_t kDecodeInPlace = size_t{1} << 20;

inline bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline std::string_view trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the longest prefix of p[0, n) that is a JSON number, following Go's
// scanner: 0 when the text cannot be a number (or a number stops where it must go on,
// as in "1." or "1e").
size_t scanNumber(const char* p, size_t n) {
  size_t i = 0;
  if (i < n && p[i] == '-') ++i;
  if (i >= n) return 0;
  if (p[i] == '0') {
    ++i;
  } else if (p[i] >= '1' && p[i] <= '9') {
    ++i;
    while (i < n && isDigit(p[i])) ++i;
  } else {
    return 0;
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (i >= n || !isDigit(p[i])) return 0;
    while (i < n && isDigit(p[i])) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n || !isDigit(p[i])) return 0;
    while (i < n && isDigit(p[i])) ++i;
  }
  return i;
}

inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (at least 4 bytes readable); -1 when not hex.
inline int hex4(const char* p) {
  int a = hexVal(p[0]), b = hexVal(p[1]), c = hexVal(p[2]), d = hexVal(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

inline char* putUtf8(uint32_t cp, char* o) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// What each one-character escape stands for (0: not one).
struct UnescapeTable {
  char t[256] = {};
  constexpr UnescapeTable() {
    t[static_cast<unsigned char>('"')] = '"';
    t[static_cast<unsigned char>('\\')] = '\\';
    t[static_cast<unsigned char>('/')] = '/';
    t[static_cast<unsigned char>('b')] = '\b';
    t[static_cast<unsigned char>('f')] = '\f';
    t[static_cast<unsigned char>('n')] = '\n';
    t[static_cast<unsigned char>('r')] = '\r';
    t[static_cast<unsigned char>('t')] = '\t';
  }
};
constexpr UnescapeTable kUnescapeTable;
constexpr const char* kUnescape = kUnescapeTable.t;

// Decodes the inside of a JSON string literal (between the quotes). Without a
// backslash (found with memchr) the result is a view of the input itself; otherwise it
// is decoded into `buf` (never longer than the input: every escape shrinks), runs
// between escapes copied 16 bytes at a time. Stage 1 has already
// checked UTF-8 and the absence of raw control characters. False on a bad escape.
// Decodes the escape at p (a backslash) to o; returns the position after it, or
// nullptr when it is not a valid escape.
inline const char* unescapeOne(const char* p, const char* end, char*& o) {
  // The one-character escapes go through a table: their mix is unpredictable, a
  // switch would mispredict on most of them.
  if (end - p < 2) return nullptr;
  if (char e = kUnescape[static_cast<uint8_t>(p[1])]) {
    *o++ = e;
    return p + 2;
  }
  if (p[1] != 'u' || end - p < 6) return nullptr;
  int cp = hex4(p + 2);
  if (cp < 0) return nullptr;
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // A high surrogate followed by an escaped low one is a pair; anything else (lone
    // high, lone low) is U+FFFD, and what follows is decoded on its own.
    int lo = -1;
    if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') lo = hex4(p + 2);
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      p += 6;
    } else {
      cp = 0xFFFD;
    }
  }
  o = putUtf8(static_cast<uint32_t>(cp), o);
  return p;
}

bool decodeString(const char* p, size_t n, std::string& buf, std::string_view& out) {
  const char* bs;
#if defined(__SSE2__)
  if (n < 16) {
    // Short texts (most keys): one vector compare instead of a call.
    if (n == 0) {
      out = std::string_view(p, 0);
      return true;
    }
    __m128i x = detail::loadTail(p, n);
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')))) &
                 ((1u << n) - 1);
    if (m == 0) {
      out = std::string_view(p, n);
      return true;
    }
    bs = p + __builtin_ctz(m);
  } else
#endif
  {
    bs = static_cast<const char*>(std::memchr(p, '\\', n));
    if (bs == nullptr) {
      out = std::string_view(p, n);
      return true;
    }
  }
  // Room for the decoded text (never longer than the input) and whole 64-byte stores.
  if (buf.size() < n + 80) buf.resize(std::max(n + 80, 2 * buf.size()));
  char* const o0 = buf.data();
  char* o = o0;
  const char* const end = p + n;
  std::memcpy(o, p, static_cast<size_t>(bs - p));
  o += bs - p;
  p = bs;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  // 64-byte chunks while the copies (up to 127 bytes ahead) stay inside: the escapes of
  // a chunk come from one 64-bit mask, and the text between two of them is moved with
  // fixed 64-byte copies, so the loop mispredicts about once per chunk, not per escape.
  while (end - p >= 128) {
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      m |= static_cast<uint64_t>(
               static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash))))
           << (16 * i);
    }
    size_t pos = 0;
    while (m != 0) {
      size_t k = static_cast<size_t>(__builtin_ctzll(m));
      detail::copy64(o, p + pos);
      o += k - pos;
      const char* q = unescapeOne(p + k, end, o);
      if (q == nullptr) return false;
      pos = static_cast<size_t>(q - p);
      m = pos >= 64 ? 0 : m & (~uint64_t{0} << pos);
    }
    if (pos < 64) {
      detail::copy64(o, p + pos);
      o += 64 - pos;
      pos = 64;
    }
    p += pos;
  }
  // The rest, 16 bytes at a time.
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
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslash))) & lanes;
    if (mask == 0) {
      size_t k = left >= 16 ? 16 : left;
      p += k;
      o += k;
      continue;
    }
    int k = __builtin_ctz(mask);
    p += k;
    o += k;
    p = unescapeOne(p, end, o);
    if (p == nullptr) return false;
  }
#else
  while (p < end) {
    if (*p != '\\') {
      *o++ = *p++;
      continue;
    }
    p = unescapeOne(p, end, o);
    if (p == nullptr) return false;
  }
#endif
  out = std::string_view(o0, static_cast<size_t>(o - o0));
  return true;
}

// Scratch space reused across containers and parses: members and elements of the open
// containers are gathered on these stacks and moved into exactly sized vectors when
// their container closes; decoded keys and strings go through the two buffers.
struct Scratch {
  std::vector<Member> members;
  std::vector<Value> values;
  std::vector<uint32_t> order;
  std::string keyBuf;
  std::string strBuf;

  void clear() {
    members.clear();
    values.clear();
  }
};

template <class... A>
inline auto args(A&&... a) {
  return std::forward_as_tuple(std::forward<A>(a)...);
}

class Walker {
 public:
  explicit Walker(Scratch& s) : s_(s) {}

  // Where a scalar root's token ends; null for an object or array root.
  const char* scalarEnd() const { return scalarEnd_; }

  bool root(od::document& doc, Value& out) {
    std::string_view tok;
    if (doc.raw_json_token().get(tok) || tok.empty()) return false;
    switch (tok[0]) {
      case '{': {
        od::object o;
        if (doc.get_object().get(o)) return false;
        return object(o, out, 1);
      }
      case '[': {
        od::array a;
        if (doc.get_array().get(a)) return false;
        return array(a, out, 1);
      }
      default: {
        // A scalar document is exactly one token: "truex" or "123abc" is not JSON.
        tok = trimRight(tok);
        scalarEnd_ = tok.data() + tok.size();
        bool ok =
            scalar(tok, [&out](auto&&... a) { out = Value(std::forward<decltype(a)>(a)...); });
        return ok;
      }
    }
  }

 private:
  // Decodes a scalar token (trailing blanks removed) and hands the arguments of the
  // Value constructor to emit, so that it can be built in place.
  template <class Emit>
  bool scalar(std::string_view tok, Emit&& emit) {
    char c = tok[0];
    if (c == '"') {
      if (tok.size() < 2 || tok.back() != '"') return false;
      std::string_view s;
      if (tok.size() >= kDecodeInPlace) {
        // A long text with escapes is decoded straight into its own string: through
        // the scratch buffer it would be held twice.
        std::string own;
        if (!decodeString(tok.data() + 1, tok.size() - 2, own, s)) return false;
        if (s.data() != own.data()) {
          emit(s);  // no escape: one copy from the input
          return true;
        }
        own.resize(s.size());
        emit(std::move(own));
        return true;
      }
      if (!decodeString(tok.data() + 1, tok.size() - 2, s_.strBuf, s)) return false;
      emit(s);
      return true;
    }
    if (c == '-' || isDigit(c)) {
      if (scanNumber(tok.data(), tok.size()) != tok.size()) return false;
      emit(NumberText{std::string(tok)});
      return true;
    }
    if (tok == "true") {
      emit(true);
    } else if (tok == "false") {
      emit(false);
    } else if (tok == "null") {
      emit(nullptr);
    } else {
      return false;
    }
    return true;
  }

  // A child value: a container is walked into a local and then moved (the scratch
  // stacks may grow meanwhile); a scalar is built in place by emit.
  template <class Emit>
  bool child(od::value& v, int depth, Emit&& emit, Value& tmp) {
    std::string_view tok = v.raw_json_token();
    if (tok.empty()) return false;
    switch (tok[0]) {
      case '{': {
        od::object o;
        if (v.get_object().get(o) || !object(o, tmp, depth)) return false;
        emit(std::move(tmp));
        return true;
      }
      case '[': {
        od::array a;
        if (v.get_array().get(a) || !array(a, tmp, depth)) return false;
        emit(std::move(tmp));
        return true;
      }
      case '"': {
        // Consume the string so that the iterator never mistakes it for a key.
        od::raw_json_string raw;
        if (v.get_raw_json_string().get(raw)) return false;
        return scalar(trimRight(tok), emit);
      }
      default:
        // Numbers and literals are skipped by the iterator afterwards.
        return scalar(trimRight(tok), emit);
    }
  }

  bool object(od::object o, Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    std::vector<Member>& ms = s_.members;
    const size_t base = ms.size();
    for (auto fr : o) {
      if (fr.error()) return false;
      od::field f = std::move(fr).value_unsafe();
      const char* ks = f.key().raw();
      od::value& fv = f.value();
      // The key ends at the quote before the colon before the value.
      std::string_view vt = fv.raw_json_token();
      const char* ke = vt.data() - 1;
      while (ke > ks && isSpace(*ke)) --ke;
      if (ke <= ks || *ke != ':') return false;
      --ke;
      while (ke > ks && isSpace(*ke)) --ke;
      if (ke < ks || *ke != '"') return false;
      std::string_view key;
      if (!decodeString(ks, static_cast<size_t>(ke - ks), s_.keyBuf, key)) return false;
      if (vt.empty()) return false;
      Value tmp;
      bool ok;
      if ((vt[0] == '{' || vt[0] == '[') && key.data() == s_.keyBuf.data()) {
        // A decoded key sits in the key buffer, which the walk below reuses: keep it.
        std::string k(key);
        ok = child(
            fv, depth + 1,
            [&](auto&&... a) {
              ms.emplace_back(std::piecewise_construct, args(std::move(k)),
                              args(std::forward<decltype(a)>(a)...));
            },
            tmp);
      } else {
        ok = child(
            fv, depth + 1,
            [&](auto&&... a) {
              ms.emplace_back(std::piecewise_construct, args(key),
                              args(std::forward<decltype(a)>(a)...));
            },
            tmp);
      }
      if (!ok) return false;
    }
    const uint32_t n = static_cast<uint32_t>(ms.size() - base);
    Member* first = ms.data() + base;
    Object obj;
    obj.reserve(n);
    uint32_t i = 1;
    while (i < n && detail::keyLess(first[i - 1].first, first[i].first)) ++i;
    if (i >= n) {
      for (uint32_t k = 0; k < n; ++k) obj.push_back(std::move(first[k]));
    } else {
      if (s_.order.size() < n) s_.order.resize(n);
      uint32_t* order = s_.order.data();
      detail::sortMembers(first, n, order);
      for (uint32_t k = 0; k < n; ++k) {
        // Of equal keys (adjacent, in input order) the last wins.
        if (k + 1 < n && first[order[k]].first == first[order[k + 1]].first) continue;
        obj.push_back(std::move(first[order[k]]));
      }
    }
    ms.erase(ms.begin() + static_cast<ptrdiff_t>(base), ms.end());
    out = Value::sortedObject(std::move(obj));
    return true;
  }

  bool array(od::array a, Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    std::vector<Value>& vs = s_.values;
    const size_t base = vs.size();
    for (auto er : a) {
      if (er.error()) return false;
      od::value ev = std::move(er).value_unsafe();
      Value tmp;
      bool ok = child(
          ev, depth + 1, [&](auto&&... x) { vs.emplace_back(std::forward<decltype(x)>(x)...); },
          tmp);
      if (!ok) return false;
    }
    Array arr(std::make_move_iterator(vs.begin() + static_cast<ptrdiff_t>(base)),
              std::make_move_iterator(vs.end()));
    vs.erase(vs.begin() + static_cast<ptrdiff_t>(base), vs.end());
    out = Value(std::move(arr));
    return true;
  }

  Scratch& s_;
  const char* scalarEnd_ = nullptr;
};

// Per-thread parser state, reused so that its buffers are touched once.
struct State {
  od::parser parser;
  Scratch scratch;
  std::unique_ptr<char[]> buf;  // padded copy of the input when it cannot be read in place
  size_t bufCap = 0;

  const char* copyPadded(std::string_view text) {
    if (bufCap < text.size() + kPad) {
      bufCap = text.size() + kPad + (text.size() >> 3);
      buf.reset(new char[bufCap]);
    }
    std::memcpy(buf.get(), text.data(), text.size());
    std::memset(buf.get() + text.size(), ' ', kPad);
    return buf.get();
  }

  void trim() {
    if (parser.capacity() > kKeepBytes) parser = od::parser();
    if (bufCap > kKeepBytes) {
      buf.reset();
      bufCap = 0;
    }
    if (scratch.strBuf.size() > kKeepBytes) std::string().swap(scratch.strBuf);
    if (scratch.keyBuf.size() > kKeepBytes) std::string().swap(scratch.keyBuf);
  }
};

State& state() {
  thread_local State s;
  return s;
}

// Whether `padding` bytes after the end of [p, p + n) lie on the same memory page as
// the last byte, so reading them cannot fault.
inline bool readableAfter(const char* p, size_t n, size_t padding) {
  constexpr uintptr_t kPage = 4096;
  uintptr_t last = reinterpret_cast<uintptr_t>(p + n - 1);
  return (last % kPage) + padding < kPage;
}

// One parse attempt over a text with at least kPad readable bytes after its end.
bool attempt(State& st, const char* p, size_t n, Value& out) {
  od::document doc;
  if (st.parser.iterate(simdjson::padded_string_view(p, n, n + kPad)).get(doc)) return false;
  st.scratch.clear();
  Walker w(st.scratch);
  if (!w.root(doc, out)) return false;
  // The value must be the whole text, blanks aside.
  if (const char* end = w.scalarEnd()) {
    for (; end < p + n; ++end)
      if (!isSpace(*end)) return false;
    return true;
  }
  const char* next;
  return doc.current_location().get(next) != simdjson::SUCCESS;
}

inline size_t skipString(std::string_view s, size_t i) {
  // s[i] is the opening quote; returns the index after the closing one, or npos.
  ++i;
  while (true) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) return std::string_view::npos;
    size_t j = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t k = j;
    while (k > i && s[k - 1] == '\\') --k;
    if (((j - k) & 1) == 0) return j + 1;
    i = j + 1;
  }
}

// The end of the first JSON value of s (rough: brackets are counted, not matched),
// or 0 when it does not end within s.
size_t firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size()) return 0;
  char c = s[i];
  if (c == '"') {
    size_t e = skipString(s, i);
    return e == std::string_view::npos ? 0 : e;
  }
  if (c != '{' && c != '[') {
    while (i < s.size() && !isSpace(s[i]) && std::strchr(",:[]{}\"", s[i]) == nullptr) ++i;
    return i;
  }
  size_t depth = 0;
  while (i < s.size()) {
    c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      if (i == std::string_view::npos) return 0;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return 0;
}

std::optional<Value> parseWith(State& st, std::string_view text, bool inPlace) {
  if (text.empty()) return std::nullopt;
  const char* p = inPlace ? text.data() : st.copyPadded(text);
  Value out;
  bool ok = attempt(st, p, text.size(), out);
  if (!ok) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
      std::string fixed = utf8::sanitize(text);
      return parseWith(st, fixed, false);
    }
  }
  st.scratch.clear();
  st.trim();
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
  State& st = state();
  bool inPlace = !kSanitized && !text.empty() && readableAfter(text.data(), text.size(), kPad);
  return parseWith(st, text, inPlace);
}

std::optional<Value> parseFirst(std::string_view text) {
  const size_t end = firstValueEnd(text);
  if (end == 0) return parse(text);
  return parse(text.substr(0, end));
}

std::optional<Value> parsePadded(std::string_view text) {
  return parseWith(state(), text, !kSanitized);
}

}  // namespace kevo::json
