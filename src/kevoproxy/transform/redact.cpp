#include "kevoproxy/transform/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "kevoproxy/transform/memo.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace kevo::transform {
namespace {

// Every secret-token form, in order; leftmost-first, so at one position the first
// form that matches wins. No form is anchored: a token is found inside longer words.
constexpr const char* kTokenPattern =
    "(?i)"
    "AKIA[A-Za-z0-9]{16}"                                // AWS access key id
    "|gh[pousr]_[A-Za-z0-9_]{20,}"                       // GitHub token
    "|github_pat_[A-Za-z0-9_]{20,}"                      // GitHub fine-grained token
    "|glpat-[A-Za-z0-9_\\-]{20,}"                        // GitLab token
    "|xox[baprs]-[A-Za-z0-9\\-]{10,}"                    // Slack token
    "|sk-ant-[A-Za-z0-9_\\-]{20,}"                       // Anthropic key
    "|sk_(?:live|test)_[A-Za-z0-9]{10,}"                 // Stripe secret key
    "|rk_live_[A-Za-z0-9]{10,}"                          // Stripe restricted key
    "|sk-[A-Za-z0-9]{20,}"                               // OpenAI-style key
    "|AIza[A-Za-z0-9_\\-]{35}"                           // Google API key
    "|SK[0-9a-fA-F]{32}"                                 // Twilio key id
    "|SG\\.[A-Za-z0-9_\\-]{16,}\\.[A-Za-z0-9_\\-]{16,}"  // SendGrid key
    "|npm_[A-Za-z0-9]{36}"                               // npm token
    "|pypi-[A-Za-z0-9_\\-]{40,}"                         // PyPI token
    "|dckr_pat_[A-Za-z0-9_\\-]{20,}"                     // Docker Hub token
    "|eyJ[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}\\.[A-Za-z0-9_\\-]{8,}"  // JWT
    "|Bearer\\s+[A-Za-z0-9_\\-\\.=]{20,}"                                  // bearer credential
    "|-----BEGIN [A-Z ]*PRIVATE KEY-----"                                  // PEM key header
    "|(?:mongodb|mongodb\\+srv|postgres|postgresql|mysql|redis|amqp|amqps)://[^\\s\"']+";

// name = value, name: "value", "name": 'value' ... where the name mentions a key,
// secret, token or password. Groups: quote, name, separator, value, quote.
constexpr const char* kAssignPattern =
    "(?i)\\b([\"']?)([a-z0-9_\\-]*(?:api[_\\-]?key|secret|token|passw(?:or)?d|pwd|"
    "access[_\\-]?key|private[_\\-]?key)[a-z0-9_\\-]*)([\"']?\\s*[:=]\\s*[\"']?)([a-z0-9_\\-/"
    "+=]{12,})"
    "([\"']?)";
constexpr const char* kAssignRewrite = "\\1\\2\\3[REDACTED]\\5";
constexpr std::string_view kRedacted = "[REDACTED]";

struct Patterns {
  RE2 token;
  RE2 assign;
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    // A larger DFA cache keeps megabyte texts on the fast path.
    o.set_max_mem(64 << 20);
    return o;
  }
  Patterns() : token(kTokenPattern, options()), assign(kAssignPattern, options()) {}
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// ---- The literal prefilter -------------------------------------------------
//
// Every token match begins with its form's literal prefix and every assignment
// match holds a ':' or '=' after a name with one of the key words. The scan below
// finds those spots without the regex and derives for each a window that holds
// every match that could begin there (or, for assignments, use that separator).
// The patterns then run only inside the merged windows; text outside them cannot
// match, so the result equals a run over the whole text.
//
// Case-insensitive matching lets two non-ASCII letters stand for ASCII ones:
// U+017F (long s) and U+212A (Kelvin sign). A text holding either is masked by the
// plain patterns; the scan itself is ASCII.

struct Window {
  size_t lo, hi;
};

inline unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c | 0x20 : c;
}
inline bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The regex engine's \s: no vertical tab.
inline bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool isQuote(unsigned char c) {
  return c == '"' || c == '\'';
}
// Every character any token value may hold (a superset across the forms).
inline bool isTokenChar(unsigned char c) {
  return isAlnum(c) || c == '_' || c == '-' || c == '.' || c == '=';
}
inline bool isUrlChar(unsigned char c) {
  return !isSpace(c) && !isQuote(c);
}
inline bool isPemChar(unsigned char c) {
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == ' ';
}
// Whether c is one of the lower-case letters of set, in either case.
inline bool oneOf(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(lower(c))) != std::string_view::npos;
}
inline bool isNameChar(unsigned char c) {
  return isAlnum(c) || c == '_' || c == '-';
}
inline bool isValueChar(unsigned char c) {
  return isNameChar(c) || c == '/' || c == '+' || c == '=';
}

// Case-insensitive comparison with a lower-case literal at pos.
inline bool at(std::string_view t, size_t pos, std::string_view lit) {
  if (pos > t.size() || t.size() - pos < lit.size()) return false;
  for (size_t i = 0; i < lit.size(); ++i)
    if (lower(static_cast<unsigned char>(t[pos + i])) != static_cast<unsigned char>(lit[i]))
      return false;
  return true;
}

// End of the run of one character class starting at pos. Remembers the last run so
// that many starts inside one long run cost one scan, keeping the prefilter linear.
template <bool (*In)(unsigned char)>
struct RunEnd {
  size_t from = 1, to = 0;  // empty memo
  size_t operator()(std::string_view t, size_t pos) {
    if (pos >= from && pos <= to) return to;
    size_t e = pos;
    while (e < t.size() && In(static_cast<unsigned char>(t[e]))) ++e;
    from = pos;
    to = e;
    return e;
  }
};

// Byte pairs that can open a token form (any letter case), plus the lead bytes of
// the two non-ASCII case variants.
struct PairTable {
  std::array<uint64_t, 1024> bits{};
  bool fold[65536 / 8]{};
  void set(unsigned a, unsigned b) {
    unsigned k = a << 8 | b;
    bits[k >> 6] |= uint64_t(1) << (k & 63);
  }
  PairTable() {
    static constexpr const char* kPairs[] = {"ak", "ai", "am", "be", "dc", "ey", "gh",
                                             "gi", "gl", "mo", "my", "np", "py", "po",
                                             "rk", "re", "sk", "sg", "xo", "--"};
    for (const char* p : kPairs) {
      for (int ca = 0; ca < 2; ++ca)
        for (int cb = 0; cb < 2; ++cb) {
          unsigned a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
          if (ca && a >= 'a' && a <= 'z') a -= 32;
          if (cb && b >= 'a' && b <= 'z') b -= 32;
          set(a, b);
        }
    }
    set(0xC5, 0xBF);  // U+017F
    set(0xE2, 0x84);  // U+212A starts E2 84 AA
  }
  bool has(unsigned char a, unsigned char b) const {
    unsigned k = unsigned(a) << 8 | b;
    return bits[k >> 6] >> (k & 63) & 1;
  }
};
const PairTable kPairTable;

// Calls f(i) for every i where (t[i], t[i+1]) may be a pair of the table: a superset,
// checked again by the caller. With SSSE3, 16 positions at a time: each byte's two
// nibbles pick a set of pair groups, and a position stays when its first and second
// byte share a group.
#if defined(__x86_64__) || defined(__i386__)
struct NibbleTables {
  alignas(16) uint8_t firstLo[16]{}, firstHi[16]{}, secondLo[16]{}, secondHi[16]{};
  NibbleTables() {
    struct Group {
      const char* first;
      const char* second;
    };
    // Eight groups; both letter cases of each byte are entered.
    static constexpr Group kGroups[8] = {{"a", "kim"},  {"bd", "ec"}, {"ex", "yo"},   {"g", "hil"},
                                         {"mn", "oyp"}, {"p", "yo"},  {"rs", "kego"}, {"-", "-"}};
    auto enter = [](uint8_t* lo, uint8_t* hi, unsigned char c, uint8_t bit) {
      for (unsigned char v : {c, static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c)}) {
        lo[v & 0xF] |= bit;
        hi[v >> 4] |= bit;
      }
    };
    for (int g = 0; g < 8; ++g) {
      const uint8_t bit = static_cast<uint8_t>(1u << g);
      for (const char* c = kGroups[g].first; *c; ++c)
        enter(firstLo, firstHi, static_cast<unsigned char>(*c), bit);
      for (const char* c = kGroups[g].second; *c; ++c)
        enter(secondLo, secondHi, static_cast<unsigned char>(*c), bit);
    }
    // The lead bytes of U+017F (C5 BF) and U+212A (E2 84 AA), in the last group.
    for (auto [a, b] : {std::pair{0xC5, 0xBF}, std::pair{0xE2, 0x84}}) {
      enter(firstLo, firstHi, static_cast<unsigned char>(a), 0x80);
      enter(secondLo, secondHi, static_cast<unsigned char>(b), 0x80);
    }
  }
};
const NibbleTables kNibbles;

__attribute__((target("ssse3"))) inline __m128i nibbleGroups(__m128i v, __m128i lo, __m128i hi) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  return _mm_and_si128(_mm_shuffle_epi8(lo, _mm_and_si128(v, low4)),
                       _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(v, 4), low4)));
}

template <class F>
__attribute__((target("ssse3"))) size_t pairCandidatesSsse3(std::string_view t, F& f) {
  const char* d = t.data();
  const size_t n = t.size();
  const __m128i fLo = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.firstLo));
  const __m128i fHi = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.firstHi));
  const __m128i sLo = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.secondLo));
  const __m128i sHi = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbles.secondHi));
  const __m128i zero = _mm_setzero_si128();

  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
    const __m128i both = _mm_and_si128(nibbleGroups(a, fLo, fHi), nibbleGroups(b, sLo, sHi));
    unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(both, zero))) & 0xFFFF;
    while (m) {
      if (!f(i + static_cast<size_t>(__builtin_ctz(m)))) return n;
      m &= m - 1;
    }
  }
  return i;
}
#endif

// f returns false to stop the scan.
template <class F>
void forEachPairCandidate(std::string_view t, F&& f) {
  size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) i = pairCandidatesSsse3(t, f);
#endif
  for (; i + 1 < t.size(); ++i)
    if (!f(i)) return;
}

enum class Scan { Windows, Plain };

// The windows of the token pattern, or Plain when the text needs the plain regex.
Scan tokenWindows(std::string_view t, std::vector<Window>& out) {
  const size_t n = t.size();
  RunEnd<isTokenChar> tokenRun;
  RunEnd<isUrlChar> urlRun;
  RunEnd<isPemChar> pemRun;
  auto u = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  auto push = [&](size_t lo, size_t hi) {
    hi = std::min(hi, n);
    if (!out.empty() && lo <= out.back().hi)
      out.back().hi = std::max(out.back().hi, hi);
    else
      out.push_back({lo, hi});
  };
  auto url = [&](size_t i, size_t schemeLen) {
    if (at(t, i + schemeLen, "://")) push(i, urlRun(t, i + schemeLen + 3));
  };
  bool plain = false;
  forEachPairCandidate(t, [&](size_t i) {
    if (!kPairTable.has(u(i), u(i + 1))) return true;
    switch (lower(u(i))) {
      case 0xC5:
        plain = true;
        return false;
      case 0xE2:
        if (i + 2 < n && u(i + 2) == 0xAA) {
          plain = true;
          return false;
        }
        break;
      case 'a':
        if (at(t, i, "akia")) {
          push(i, i + 20);
        } else if (at(t, i, "aiza")) {
          push(i, i + 39);
        } else if (at(t, i, "amqp")) {
          url(i, 4);
          if (at(t, i + 4, "s")) url(i, 5);
        }
        break;
      case 'b':
        if (at(t, i, "bearer") && i + 6 < n && isSpace(u(i + 6))) {
          size_t p = i + 6;
          while (p < n && isSpace(u(p))) ++p;
          push(i, tokenRun(t, p));
        }
        break;
      case 'd':
        if (at(t, i, "dckr_pat_")) push(i, tokenRun(t, i + 9));
        break;
      case 'e':
        if (at(t, i, "eyj")) push(i, tokenRun(t, i + 3));
        break;
      case 'g':
        if (at(t, i, "gh") && i + 3 < n && oneOf("pousr", u(i + 2)) && u(i + 3) == '_') {
          push(i, tokenRun(t, i + 4));
        } else if (at(t, i, "github_pat_")) {
          push(i, tokenRun(t, i + 11));
        } else if (at(t, i, "glpat-")) {
          push(i, tokenRun(t, i + 6));
        }
        break;
      case 'm':
        if (at(t, i, "mongodb")) {
          url(i, 7);
          if (at(t, i + 7, "+srv")) url(i, 11);
        } else if (at(t, i, "mysql")) {
          url(i, 5);
        }
        break;
      case 'n':
        if (at(t, i, "npm_")) push(i, i + 40);
        break;
      case 'p':
        if (at(t, i, "pypi-")) {
          push(i, tokenRun(t, i + 5));
        } else if (at(t, i, "postgres")) {
          url(i, 8);
          if (at(t, i + 8, "ql")) url(i, 10);
        }
        break;
      case 'r':
        if (at(t, i, "rk_live_")) {
          push(i, tokenRun(t, i + 8));
        } else if (at(t, i, "redis")) {
          url(i, 5);
        }
        break;
      case 's':
        if (at(t, i, "sg.")) {
          push(i, tokenRun(t, i + 3));
        } else if (at(t, i, "sk")) {
          if (i + 2 < n && (u(i + 2) == '-' || u(i + 2) == '_')) {
            push(i, tokenRun(t, i + 2));
          } else if (n - i >= 34) {
            size_t k = i + 2;
            while (k < i + 34 && isHex(u(k))) ++k;
            if (k == i + 34) push(i, k);
          }
        }
        break;
      case 'x':
        if (at(t, i, "xox") && i + 4 < n && oneOf("baprs", u(i + 3)) && u(i + 4) == '-')
          push(i, tokenRun(t, i + 5));
        break;
      case '-':
        if (at(t, i, "-----begin ")) push(i, pemRun(t, i + 11) + 5);
        break;
      default:
        break;
    }
    return true;
  });
  return plain ? Scan::Plain : Scan::Windows;
}

// Whether a name run holds one of the assignment key words.
bool hasKeyWord(std::string_view name) {
  auto sepKey = [&](size_t p) {
    if (p < name.size() && (name[p] == '_' || name[p] == '-')) ++p;
    return at(name, p, "key");
  };
  for (size_t i = 0; i < name.size(); ++i) {
    switch (lower(static_cast<unsigned char>(name[i]))) {
      case 'a':
        if ((at(name, i, "api") && sepKey(i + 3)) || (at(name, i, "access") && sepKey(i + 6)))
          return true;
        break;
      case 's':
        if (at(name, i, "secret")) return true;
        break;
      case 't':
        if (at(name, i, "token")) return true;
        break;
      case 'p':
        if (at(name, i, "passwd") || at(name, i, "password") || at(name, i, "pwd") ||
            (at(name, i, "private") && sepKey(i + 7)))
          return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Calls f(pos) for every ':' and '=' in t, in order.
template <class F>
void forEachSeparator(std::string_view t, F&& f) {
  const char* d = t.data();
  const size_t n = t.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':'), equal = _mm_set1_epi8('=');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, equal))));
    while (m) {
      f(i + static_cast<size_t>(__builtin_ctz(m)));
      m &= m - 1;
    }
  }
#endif
  for (; i < n; ++i)
    if (d[i] == ':' || d[i] == '=') f(i);
}

// The windows of the assignment pattern: around each separator that follows a name
// with a key word and precedes a value of 12 or more characters.
void assignWindows(std::string_view t, std::vector<Window>& out) {
  const size_t n = t.size();
  RunEnd<isValueChar> valueRun;
  auto u = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  forEachSeparator(t, [&](size_t c) {
    // The value is the cheaper test: most separators are followed by short ones.
    size_t p = c + 1;
    while (p < n && isSpace(u(p))) ++p;
    if (p < n && isQuote(u(p))) ++p;
    if (n - p < 12) return;
    for (size_t k = p; k < p + 12; ++k)
      if (!isValueChar(u(k))) return;
    const size_t valueEnd = valueRun(t, p);
    size_t j = c;
    while (j > 0 && isSpace(u(j - 1))) --j;
    if (j > 0 && isQuote(u(j - 1))) --j;
    const size_t nameEnd = j;
    while (j > 0 && isNameChar(u(j - 1))) --j;
    if (j == nameEnd || !hasKeyWord(t.substr(j, nameEnd - j))) return;
    const size_t lo = (j > 0 && isQuote(u(j - 1))) ? j - 1 : j;
    const size_t hi = valueEnd + ((valueEnd < n && isQuote(u(valueEnd))) ? 1 : 0);
    if (!out.empty() && lo <= out.back().hi)
      out.back().hi = std::max(out.back().hi, hi);
    else
      out.push_back({lo, hi});
  });
}

// Replaces every match inside the windows (sorted, disjoint). `groups` submatches are
// asked for; emit(out, sub) appends the replacement of one match. Returns none when
// nothing matched.
template <class Emit>
std::optional<std::string> replaceIn(const RE2& re, std::string_view t,
                                     const std::vector<Window>& wins, int groups, Emit&& emit) {
  std::optional<std::string> out;
  re2::StringPiece text(t.data(), t.size());
  re2::StringPiece sub[6];
  size_t copied = 0;
  for (const Window& w : wins) {
    size_t pos = w.lo;
    while (pos < w.hi && re.Match(text, pos, w.hi, RE2::UNANCHORED, sub, groups)) {
      const size_t ms = static_cast<size_t>(sub[0].data() - t.data());
      const size_t me = ms + sub[0].size();
      if (!out) {
        out.emplace();
        out->reserve(t.size());
      }
      out->append(t.data() + copied, ms - copied);
      emit(*out, sub);
      copied = me;
      // Neither pattern matches the empty text; the guard only keeps the loop finite.
      pos = me > pos ? me : pos + 1;
    }
  }
  if (out) out->append(t.data() + copied, t.size() - copied);
  return out;
}

std::optional<std::string> plainReplace(const RE2& re, std::string_view t,
                                        std::string_view rewrite) {
  std::string s(t);
  if (RE2::GlobalReplace(&s, re, re2::StringPiece(rewrite.data(), rewrite.size())) == 0)
    return std::nullopt;
  return s;
}

void emitToken(std::string& out, const re2::StringPiece*) {
  out += kRedacted;
}
// Groups 1 to 3 are contiguous and end where the value starts; group 5 follows it.
void emitAssign(std::string& out, const re2::StringPiece* sub) {
  out.append(sub[0].data(), static_cast<size_t>(sub[4].data() - sub[0].data()));
  out += kRedacted;
  const char* valueEnd = sub[4].data() + sub[4].size();
  out.append(valueEnd, static_cast<size_t>(sub[0].data() + sub[0].size() - valueEnd));
}

// Both passes; none when the text holds nothing to mask.
std::optional<std::string> redactChanged(std::string_view text) {
  const Patterns& p = patterns();
  std::vector<Window> wins;
  if (tokenWindows(text, wins) == Scan::Plain) {
    auto first = plainReplace(p.token, text, "[REDACTED]");
    std::string_view mid = first ? std::string_view(*first) : text;
    auto second = plainReplace(p.assign, mid, kAssignRewrite);
    return second ? std::move(second) : std::move(first);
  }
  auto first = wins.empty() ? std::nullopt : replaceIn(p.token, text, wins, 1, emitToken);
  std::string_view mid = first ? std::string_view(*first) : text;
  wins.clear();
  assignWindows(mid, wins);
  auto second = wins.empty() ? std::nullopt : replaceIn(p.assign, mid, wins, 5, emitAssign);
  return second ? std::move(second) : std::move(first);
}

bool redactField(json::Value& v) {
  if (!v.isString() || v.str().empty()) return false;
  return redactTextInPlace(v.str());
}

}  // namespace

void warmRedaction() {
  (void)patterns();
}

namespace {
// Compiled while the program starts, so no request pays for it even when the
// entry point does not warm up.
[[maybe_unused]] const bool kCompiledAtStart = (warmRedaction(), true);
}  // namespace

std::string redactText(std::string_view text) {
  auto r = memoRedact(text, redactChanged);
  return r ? std::move(*r) : std::string(text);
}

bool redactTextInPlace(std::string& text) {
  auto r = memoRedact(text, redactChanged);
  if (!r) return false;
  text = std::move(*r);
  return true;
}

std::string redactTextUnfiltered(std::string_view text) {
  const Patterns& p = patterns();
  std::string s(text);
  RE2::GlobalReplace(&s, p.token, "[REDACTED]");
  RE2::GlobalReplace(&s, p.assign, kAssignRewrite);
  return s;
}

int64_t redactChatMessage(json::Value& m) {
  if (!m.isObject()) return 0;
  const json::Value* role = m.find("role");
  const std::string_view r = role ? role->strOr() : std::string_view{};
  int64_t count = 0;
  if (r == "assistant") {
    json::Value* calls = m.find("tool_calls");
    if (!calls || !calls->isArray()) return 0;
    for (json::Value& call : calls->arr()) {
      json::Value* fn = call.find("function");
      if (!fn || !fn->isObject()) continue;
      if (json::Value* args = fn->find("arguments"); args && redactField(*args)) ++count;
    }
  } else if (r == "tool") {
    json::Value* content = m.find("content");
    if (!content) return 0;
    if (content->isString()) {
      // A text content is masked whole; the empty text has nothing to mask.
      if (redactTextInPlace(content->str())) ++count;
    } else if (content->isArray()) {
      for (json::Value& part : content->arr()) {
        if (!part.isObject()) continue;
        if (json::Value* text = part.find("text"); text && redactField(*text)) ++count;
      }
    }
  }
  return count;
}

int64_t redactSecretsIn(json::Array& messages) {
  int64_t count = 0;
  for (json::Value& m : messages) count += redactChatMessage(m);
  return count;
}

}  // namespace kevo::transform
