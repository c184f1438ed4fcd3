#include "kevoproxy/json/parse.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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
//  - a string without a backslash (the common case, found with memchr) is one memcpy.
// Only the first JSON value is read. When simdjson rejects the whole text, the end of
// the first value is located and that prefix is parsed again (trailing garbage such as
// an unclosed string would otherwise fail stage 1). Invalid UTF-8 is handled the same
// lazily: stage 1 rejects it, then a copy with every invalid byte replaced by U+FFFD is
// parsed.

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

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline std::string_view trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isSpace(s[n - 1])) --n;
  return s.substr(0, n);
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

inline void putUtf8(uint32_t cp, std::string& out) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Decodes the inside of a JSON string literal (between the quotes) into out.
// Stage 1 has already checked UTF-8 and the absence of raw control characters.
bool decodeString(const char* p, size_t n, std::string& out) {
  const char* bs = static_cast<const char*>(std::memchr(p, '\\', n));
  if (bs == nullptr) {
    out.assign(p, n);
    return true;
  }
  const char* end = p + n;
  out.clear();
  out.reserve(n);
  while (true) {
    out.append(p, static_cast<size_t>(bs - p));
    p = bs;
    if (end - p < 2) return false;
    char e = p[1];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        p += 2;
        break;
      case 'b':
        out.push_back('\b');
        p += 2;
        break;
      case 'f':
        out.push_back('\f');
        p += 2;
        break;
      case 'n':
        out.push_back('\n');
        p += 2;
        break;
      case 'r':
        out.push_back('\r');
        p += 2;
        break;
      case 't':
        out.push_back('\t');
        p += 2;
        break;
      case 'u': {
        if (end - p < 6) return false;
        int cp = hex4(p + 2);
        if (cp < 0) return false;
        p += 6;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A high surrogate followed by an escaped low one is a pair; anything else
          // (lone high, lone low) is U+FFFD, and what follows is decoded on its own.
          int lo = -1;
          if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') lo = hex4(p + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        putUtf8(static_cast<uint32_t>(cp), out);
        break;
      }
      default:
        return false;
    }
    bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (bs == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      return true;
    }
  }
}

// Scratch stacks reused across containers and parses: members and elements of the
// open containers are gathered here and moved into exactly sized vectors at the end.
struct Scratch {
  std::vector<Member> members;
  std::vector<Value> values;
};

class Walker {
 public:
  explicit Walker(Scratch& s) : s_(s) {}

  bool value(od::value v, Value& out, int depth) {
    std::string_view tok = v.raw_json_token();
    if (tok.empty()) return false;
    switch (tok[0]) {
      case '{': {
        od::object o;
        if (v.get_object().get(o)) return false;
        return object(o, out, depth);
      }
      case '[': {
        od::array a;
        if (v.get_array().get(a)) return false;
        return array(a, out, depth);
      }
      case '"': {
        // Consume the string so that the iterator never mistakes it for a key.
        od::raw_json_string raw;
        if (v.get_raw_json_string().get(raw)) return false;
        return string(trimRight(tok), out);
      }
      default:
        // Numbers and literals are skipped by the iterator afterwards.
        return scalar(trimRight(tok), out);
    }
  }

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
      case '"':
        return string(trimRight(tok), out);
      default:
        return rootScalar(trimRight(tok), out);
    }
  }

 private:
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
      const char* ke = fv.raw_json_token().data() - 1;
      while (ke > ks && isSpace(*ke)) --ke;
      if (ke <= ks || *ke != ':') return false;
      --ke;
      while (ke > ks && isSpace(*ke)) --ke;
      if (ke < ks || *ke != '"') return false;
      std::string key;
      if (!decodeString(ks, static_cast<size_t>(ke - ks), key)) return false;
      Value child;
      if (!value(fv, child, depth + 1)) return false;
      ms.emplace_back(std::move(key), std::move(child));
    }
    Object obj;
    obj.reserve(ms.size() - base);
    for (size_t i = base; i < ms.size(); ++i) obj.push_back(std::move(ms[i]));
    ms.erase(ms.begin() + static_cast<ptrdiff_t>(base), ms.end());
    out = Value(std::move(obj));  // sorts when needed; the last duplicate wins
    return true;
  }

  bool array(od::array a, Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    std::vector<Value>& vs = s_.values;
    const size_t base = vs.size();
    for (auto er : a) {
      if (er.error()) return false;
      od::value ev = std::move(er).value_unsafe();
      Value child;
      if (!value(ev, child, depth + 1)) return false;
      vs.push_back(std::move(child));
    }
    Array arr;
    arr.reserve(vs.size() - base);
    for (size_t i = base; i < vs.size(); ++i) arr.push_back(std::move(vs[i]));
    vs.erase(vs.begin() + static_cast<ptrdiff_t>(base), vs.end());
    out = Value(std::move(arr));
    return true;
  }

  static bool string(std::string_view tok, Value& out) {
    if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return false;
    std::string s;
    if (!decodeString(tok.data() + 1, tok.size() - 2, s)) return false;
    out = Value(std::move(s));
    return true;
  }

  static bool scalar(std::string_view tok, Value& out) {
    char c = tok[0];
    if (c == '-' || isDigit(c)) {
      if (scanNumber(tok.data(), tok.size()) != tok.size()) return false;
      out = Value::number(std::string(tok));
      return true;
    }
    if (tok == "true") {
      out = Value(true);
      return true;
    }
    if (tok == "false") {
      out = Value(false);
      return true;
    }
    if (tok == "null") {
      out = Value();
      return true;
    }
    return false;
  }

  // A scalar at the top level ends where its grammar ends (Go's decoder reads
  // "123abc" as 123 and "truex" as true); what follows is trailing data.
  static bool rootScalar(std::string_view tok, Value& out) {
    char c = tok[0];
    if (c == '-' || isDigit(c)) {
      size_t n = scanNumber(tok.data(), tok.size());
      if (n == 0) return false;
      out = Value::number(std::string(tok.substr(0, n)));
      return true;
    }
    for (std::string_view lit : {std::string_view("true"), std::string_view("false"),
                                 std::string_view("null")}) {
      if (tok.substr(0, lit.size()) == lit) return scalar(lit, out);
    }
    return false;
  }

  Scratch& s_;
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
  st.scratch.members.clear();
  st.scratch.values.clear();
  Walker w(st.scratch);
  return w.root(doc, out);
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
    // Perhaps a valid first value followed by data stage 1 rejects: parse the prefix.
    size_t end = firstValueEnd(text);
    if (end > 0 && end < trimRight(text).size()) ok = attempt(st, p, end, out);
  }
  st.scratch.members.clear();
  st.scratch.values.clear();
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

std::optional<Value> parsePadded(std::string_view text) {
  return parseWith(state(), text, !kSanitized);
}

}  // namespace kevo::json
