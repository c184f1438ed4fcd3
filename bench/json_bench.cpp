// JSON tree speed on a generated ~1 MB chat-completions body, side by side with
// simdjson's own On-Demand walk (the parse limit) and memcpy.
//
//   build-json/json_bench --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
//
// MB/s is bytes of the input body per second (SetBytesProcessed) for every row.

// String concatenation in the generator trips GCC 12's -Wrestrict false positive.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace {

namespace od = simdjson::ondemand;
using kevo::json::Value;

// Small deterministic generator (xorshift).
struct Rng {
  // The state must not be zero: shifts and XORs of zero give zero, and the generator would repeat
  // it forever. The fixed start value makes each new Rng yield the same sequence, so runs of one
  // build measure the same body.
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1; n must not be zero. The slight bias of the modulo does not matter for
  // choosing filler words.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }
};

// Words as they appear inside JSON strings (escapes already written).
const char* const kCommon[] = {
    "error",    "warning",
    "function", "return",
    "const",    "value",
    "request",  "response",
    "handler",  "config",
    "module",   "import",
    "package",  "struct",
    "string",   "buffer",
    "the",      "a",
    "of",       "to",
    "in",       "and",
    "is",       "for",
    "if",       "else",
    "nullptr",  "std::vector",
    "int",      "size_t",
    "auto",     "=",
    "==",       "(x)",
    "{",        "}",
    "path/to",  "src/main.cpp:42:7",
    "42",       "3.14",
    "null",     "true",
    "0x1F",     "TODO",
    "fix",      "test",
    "passed",   "failed",
};
// Rarer words: non-ASCII, HTML-sensitive characters, escapes.
const char* const kRare[] = {
    "déjà", "naïve",    "größe",     "café",      "日本語", "中文",  "ошибка",
    "🙂", "“quoted”", "it’s",      "—",         "…",      "<div>", "&amp;",
    "a&b",  "x<y>z",    "C:\\\\dir", "\\\"q\\\"", "tab\\t", "→",
};

// Read by words() at each draw and changed only by heavyBody() while it builds its text, so the
// value in force when a body is generated decides its mix.
int gRarePercent = 4;  // share of rare words, in percent

// Joins n words with single spaces. The words carry their JSON escapes already, so the result may
// only be placed inside a JSON string literal; escaping it again would change the text.
std::string words(Rng& r, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    // The roll is 0 to 99, so a share of 4 takes a rare word on rolls 0 to 3.
    s += r.below(100) < static_cast<size_t>(gRarePercent) ? r.pick(kRare) : r.pick(kCommon);
  }
  return s;
}

// Tool output text in JSON-escaped form: lines of code, logs, listings.
std::string toolOutput(Rng& r, size_t bytes) {
  std::string s;
  // Drawn once per call, so one tool result has the same shape from start to end, as the output of
  // a single command would.
  int kind = static_cast<int>(r.below(4));
  size_t line = 0;
  while (s.size() < bytes) {
    ++line;
    switch (kind) {
      case 0:  // source listing
        // The doubled backslashes put the two characters of a JSON escape into the body, not a
        // real tab or newline, which would be invalid inside a JSON string. The indent is 0, 2, 4
        // or 6 spaces.
        s += std::to_string(line) + "\\t" + std::string(r.below(4) * 2, ' ') + "if (" +
             r.pick(kCommon) + " != nullptr) { return " + r.pick(kCommon) + "; } // " +
             words(r, 4) + "\\n";
        break;
      case 1:  // git log
        s += "commit " + std::to_string(r.next()) + "\\nAuthor: Dev <dev@example.com>\\n\\n    " +
             words(r, 8) + "\\n\\n";
        break;
      case 2:  // directory listing
        s += "-rw-r--r-- 1 user user " + std::to_string(r.below(100000)) + " Jan  3 12:00 src/" +
             r.pick(kCommon) + "_" + std::to_string(line) + ".cpp\\n";
        break;
      default:  // build log with escapes and non-ASCII
        s += "[" + std::to_string(line) + "/240] Building CXX object \\\"" + r.pick(kCommon) +
             ".o\\\": " + words(r, 6) + "\\r\\n";
    }
  }
  return s;
}

// Builds the request by plain concatenation, so every quote, comma and escape must be right here;
// no JSON writer checks it. All random draws come from one Rng, so adding or removing a draw
// changes everything generated after it, and with it the comparability with earlier figures.
std::string makeBody() {
  Rng r;
  std::string b = "{\"model\":\"qwen3-coder-30b\",\"stream\":true,\"temperature\":0.70,";
  // The seed is above the largest signed 64-bit integer, and like 0.70 and 1.0 above and here it
  // would not keep its text if it went through a double and back.
  b += "\"max_tokens\":32768,\"top_p\":1.0,\"seed\":12345678901234567890,\"messages\":[";
  b += "{\"role\":\"system\",\"content\":\"You are a coding agent. " + words(r, 300) + "\"}";
  b += ",{\"role\":\"user\",\"content\":\"" + words(r, 60) + "\"}";
  int call = 0;
  // Stops at the first whole call and result pair that reaches 962560 bytes; the tool definitions
  // added afterwards bring the body to about a megabyte.
  while (b.size() < 940 * 1024) {
    ++call;
    // Kept in a variable because the call and its result must carry the same id, while each next()
    // gives a new number.
    std::string id = "call_" + std::to_string(r.next() % 100000000) + "abcdef";
    // `arguments` is JSON text inside a JSON string, so the quotes around the grep pattern are
    // escaped twice. The source writes three backslashes and a quote into the body; decoding the
    // body leaves one backslash and a quote, and decoding the arguments leaves the bare quote.
    b +=
        ",{\"role\":\"assistant\",\"content\":\"" + words(r, 20) + "\",\"reasoning_content\":\"" +
        words(r, 40) + "\",\"tool_calls\":[{\"id\":\"" + id +
        "\",\"type\":\"function\",\"function\":{\"name\":\"bash\",\"arguments\":\"{\\\"command\\\":"
        "\\\"grep -rn \\\\\\\"" +
        r.pick(kCommon) + "\\\\\\\" src/ | head -50\\\",\\\"timeout\\\":120000}\"}}]}";
    // Asks for 500 to 4499 bytes; toolOutput finishes its last line, so the content can be
    // somewhat longer.
    b += ",{\"role\":\"tool\",\"tool_call_id\":\"" + id + "\",\"content\":\"" +
         toolOutput(r, 500 + r.below(4000)) + "\"}";
  }
  b += "],\"tools\":[";
  for (int t = 0; t < 24; ++t) {
    if (t > 0) b += ',';
    b += "{\"type\":\"function\",\"function\":{\"name\":\"tool_" + std::to_string(t) +
         "\",\"description\":\"" + words(r, 80) +
         "\",\"parameters\":{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\","
         "\"description\":\"" +
         words(r, 12) +
         "\"},\"limit\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":2000,\"default\":200},"
         "\"mode\":{\"type\":\"string\",\"enum\":[\"read\",\"write\",\"append\"]}},"
         "\"required\":[\"path\"],\"additionalProperties\":false}}}";
  }
  b += "]}";
  return b;
}

// Reserves room behind the text without changing its size. simdjson may read past the end of its
// input, and BM_ViewTreePrototype passes it this capacity as proof of the room. Returning the
// parameter moves the string, so the reserved buffer goes along; a later copy need not keep it.
std::string padded(std::string s) {
  s.reserve(s.size() + kevo::json::kParsePadding);
  return s;
}

// The main body: English and code, about 1% of its bytes non-ASCII.
const std::string& body() {
  // Built once and handed out by reference, so all benchmarks read the same bytes and keep the
  // reserved capacity.
  static const std::string b = padded(makeBody());
  return b;
}

// A stress variant: a third of the words non-ASCII or escaped.
const std::string& heavyBody() {
  // Raises the global share only while this body is generated and puts it back afterwards;
  // otherwise a body() built later would get the heavy mix too. The static makes this happen once.
  static const std::string b = [] {
    gRarePercent = 33;
    std::string s = padded(makeBody());
    gRarePercent = 4;
    return s;
  }();
  return b;
}

// Counts the bytes of the main body per iteration, whatever the benchmark reads or writes. A
// benchmark on another body has to set its own count, as roundTrip does.
void setBytes(benchmark::State& st) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(body().size()));
}

void BM_Memcpy(benchmark::State& st) {
  const std::string& b = body();
  std::vector<char> dst(b.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), b.data(), b.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(st);
}

// simdjson's bare On-Demand walk: every value visited, strings unescaped by simdjson
// (get_string), numbers taken as raw tokens, nothing stored.
struct Walk {
  // When false, strings are only located and not decoded, so the difference between the two walks
  // is the cost of simdjson's unescaping.
  bool unescape;
  // Collects something from what is visited, so the compiler cannot drop the reads as unused.
  size_t sink = 0;

  // Visits one value and recurses into containers. simdjson's get() returns an error code that is
  // true on failure, so each `if` leaves with false on the first error and the callers pass that
  // up. On-Demand parses while it moves forward, so values have to be consumed in document order.
  bool value(od::value v) {
    od::json_type t;
    if (v.type().get(t)) return false;
    switch (t) {
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o)) return false;
        for (auto f : o) {
          // value_unsafe() does not check for an error, so it has to be tested first.
          if (f.error()) return false;
          od::field fl = std::move(f).value_unsafe();
          std::string_view k;
          // The key is taken before the value, because the cursor moves past it once the value is
          // read.
          if (fl.unescaped_key().get(k)) return false;
          sink += k.size();
          if (!value(fl.value())) return false;
        }
        return true;
      }
      case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a)) return false;
        for (auto e : a) {
          if (e.error()) return false;
          if (!value(std::move(e).value_unsafe())) return false;
        }
        return true;
      }
      case od::json_type::string: {
        if (unescape) {
          std::string_view s;
          if (v.get_string().get(s)) return false;
          sink += s.size();
        } else {
          od::raw_json_string s;
          if (v.get_raw_json_string().get(s)) return false;
          // Uses only the address of the string, not its characters, so the raw walk adds no pass
          // over the text.
          sink += reinterpret_cast<uintptr_t>(s.raw()) & 1;
        }
        return true;
      }
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b)) return false;
        sink += b;
        return true;
      }
      case od::json_type::null:
        sink += v.is_null();
        return true;
      // Numbers end up here. Their token is measured but not converted, so the walk excludes the
      // cost of number parsing.
      default:
        sink += v.raw_json_token().size();
        return true;
    }
  }
};

void simdjsonWalk(benchmark::State& st, bool unescape) {
  // The copy into padded memory is made once, outside the timing.
  simdjson::padded_string in(body());
  // Kept across iterations so that its internal buffers are reused and allocation does not recur
  // for each parse.
  od::parser parser;
  Walk w{unescape};
  for (auto _ : st) {
    od::document doc;
    if (parser.iterate(in).get(doc)) st.SkipWithError("iterate");
    od::object o;
    if (doc.get_object().get(o)) st.SkipWithError("root");
    // The top-level object is opened through the document, so its fields are looped over here and
    // Walk handles the values below them.
    for (auto f : o) {
      od::field fl = std::move(f).value_unsafe();
      std::string_view k;
      if (fl.unescaped_key().get(k) || !w.value(fl.value())) st.SkipWithError("walk");
    }
    benchmark::DoNotOptimize(w.sink);
  }
  setBytes(st);
}

void BM_SimdjsonWalk(benchmark::State& st) {
  simdjsonWalk(st, true);
}
void BM_SimdjsonWalkRaw(benchmark::State& st) {
  simdjsonWalk(st, false);
}

// The tree is local to the loop body, so freeing it is timed along with building it.
void BM_Parse(benchmark::State& st) {
  const std::string& b = body();
  for (auto _ : st) {
    auto v = kevo::json::parse(b);
    if (!v) st.SkipWithError("parse");
    benchmark::DoNotOptimize(v);
  }
  setBytes(st);
}

// The tree is parsed once before the loop; the timing covers the writing and the allocation and
// release of the result string. The rate refers to input bytes, not to the length of the output.
void BM_WriteCompact(benchmark::State& st) {
  Value v = *kevo::json::parse(body());
  for (auto _ : st) {
    std::string out = kevo::json::writeCompact(v);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(st);
}

void BM_CompactSize(benchmark::State& st) {
  Value v = *kevo::json::parse(body());
  for (auto _ : st) benchmark::DoNotOptimize(kevo::json::compactSize(v));
  setBytes(st);
}

// Times parsing, writing and freeing both results, and counts the bytes of the body it was given,
// so the main and the heavy variant each report a rate for their own size.
void roundTrip(benchmark::State& st, const std::string& b) {
  for (auto _ : st) {
    auto v = kevo::json::parse(b);
    if (!v) st.SkipWithError("parse");
    std::string out = kevo::json::writeCompact(*v);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_RoundTrip(benchmark::State& st) {
  roundTrip(st, body());
}
void BM_RoundTripHeavyNonAscii(benchmark::State& st) {
  roundTrip(st, heavyBody());
}

// ---- Prototype: keys and strings as views, one arena per request ----------------
//
// What the tree would cost if keys and strings were views and every node lived in
// one arena per request: strings are views into simdjson's unescape buffer (which
// lives as long as the document, as the body buffer would), numbers their raw
// tokens, containers arrays of nodes in a std::pmr::monotonic_buffer_resource over a
// block reused from request to request, members sorted by key (last duplicate wins).
// It writes back with the same escapes as writeCompact (checked byte for byte).
namespace proto {

// Declared ahead because Node points to Member, while Member holds a Node by value and so needs
// the complete type.
struct Member;
// A plain, trivially copyable node that owns nothing: text lies in the parser's buffers or the
// input, children in the arena. It must not outlive either, nor the next use of the same parser.
// Keep it trivially copyable, since copyOut moves nodes with memcpy.
struct Node {
  kevo::json::Kind kind = kevo::json::Kind::Null;
  uint32_t n = 0;         // elements or members
  std::string_view text;  // string, number literal
  // `kind` tells which one is set: `items` for an array, `members` for an object, `b` for a
  // boolean. For the other kinds the union is left unset and must not be read.
  union {
    Node* items;
    Member* members;
    bool b;
  };
};
struct Member {
  std::string_view key;
  Node value;
};

// Turns a simdjson value into a Node tree, children first. The finished children of open
// containers wait on two shared vectors used as stacks; when a container closes, its part is
// copied to the arena as one block and popped. The arena thus gets arrays of the exact length,
// although the element count is unknown until the end.
class Builder {
 public:
  explicit Builder(std::pmr::memory_resource* mr) : mr_(mr) {}

  // Fills `out` and returns false on the first simdjson error. After a failure `out` and the
  // stacks may be half filled, so the tree and the builder should be dropped.
  bool value(od::value v, Node& out) {
    od::json_type t;
    if (v.type().get(t)) return false;
    switch (t) {
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o)) return false;
        // Marks where this object's members begin. For {"a":{"x":1,"y":2},"b":3} the inner object
        // starts at 0 as well, since `a` is not pushed yet. It pushes x and y, copies them out and
        // pops back to 0; then `a` lands at 0 and `b` at 1, side by side.
        const size_t start = members_.size();
        for (auto f : o) {
          if (f.error()) return false;
          od::field fl = std::move(f).value_unsafe();
          Member m;
          if (fl.unescaped_key().get(m.key)) return false;
          // The value is built in a local and pushed only when complete. The recursion pushes onto
          // the same vector and may reallocate it, so a reference to a slot in it would dangle.
          if (!value(fl.value(), m.value)) return false;
          members_.push_back(m);
        }
        out.kind = kevo::json::Kind::Object;
        // The count comes back through `out.n`, because dropping duplicate keys can make it
        // smaller than the number of members pushed.
        out.members = sortedMembers(start, out.n);
        return true;
      }
      case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a)) return false;
        // The same stack discipline as for objects: nested arrays pop back to their own start
        // before this array's next element is pushed.
        const size_t start = items_.size();
        for (auto e : a) {
          if (e.error()) return false;
          Node n;
          if (!value(std::move(e).value_unsafe(), n)) return false;
          items_.push_back(n);
        }
        out.kind = kevo::json::Kind::Array;
        // Must be taken before copyOut, which shrinks the stack back to `start`; afterwards the
        // difference would be 0.
        out.n = static_cast<uint32_t>(items_.size() - start);
        out.items = copyOut(items_, start);
        return true;
      }
      case od::json_type::string:
        out.kind = kevo::json::Kind::String;
        // The view points into the parser's string buffer, so no text is copied into the arena.
        // get() returns true on error, hence the negation.
        return !v.get_string().get(out.text);
      case od::json_type::boolean:
        out.kind = kevo::json::Kind::Bool;
        return !v.get_bool().get(out.b);
      case od::json_type::null:
        out.kind = kevo::json::Kind::Null;
        return v.is_null();
      default: {
        out.kind = kevo::json::Kind::Number;
        std::string_view tok = v.raw_json_token();
        // simdjson's raw token can include the whitespace up to the next token, so "0.70" followed
        // by a space and a newline is cut back to "0.70". Without this the spaces would show up in
        // the written output.
        while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' ||
                                tok.back() == '\t'))
          tok.remove_suffix(1);
        out.text = tok;
        return true;
      }
    }
  }

 private:
  // Moves everything from `start` to the top of the stack into one arena block and pops it. The
  // bytes are copied raw, so T must be trivially copyable. The block is never freed singly; it
  // goes when the arena does.
  template <class T>
  T* copyOut(std::vector<T>& stack, size_t start) {
    const size_t n = stack.size() - start;
    T* p = static_cast<T*>(mr_->allocate(n * sizeof(T), alignof(T)));
    std::memcpy(static_cast<void*>(p), stack.data() + start, n * sizeof(T));
    stack.resize(start);
    return p;
  }

  // Sorts the members above `start`, removes duplicate keys and copies the rest to the arena.
  // Members b:1, a:2, a:3 are sorted to a:2, a:3, b:1 and leave a:3, b:1 with n = 2.
  Member* sortedMembers(size_t start, uint32_t& n) {
    Member* first = members_.data() + start;
    Member* last = members_.data() + members_.size();
    // Insertion sort: stable, so the last of equal keys stays last; objects are small.
    for (Member* i = first + 1; i < last; ++i) {
      // Larger keys are shifted up one place until the slot for `m` is free. The strict comparison
      // stops at an equal key, which keeps duplicates in document order.
      Member m = *i;
      Member* j = i;
      for (; j > first && m.key < (j - 1)->key; --j) *j = *(j - 1);
      *j = m;
    }
    size_t out = start;
    for (size_t i = start; i < members_.size(); ++i) {
      // After the sort equal keys are neighbours, so a member is skipped whenever the next one has
      // the same key, and only the last of a run survives.
      if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
      // `out` never passes `i`, so compacting in place does not overwrite a member that is still
      // to be read.
      members_[out++] = members_[i];
    }
    // Drops the leftovers before the copy, since copyOut takes everything up to the end of the
    // vector.
    members_.resize(out);
    n = static_cast<uint32_t>(out - start);
    return copyOut(members_, start);
  }

  // Not owned; it has to outlive the builder and all nodes built with it.
  std::pmr::memory_resource* mr_;
  // Scratch stacks, not the tree itself. The benchmark makes a new Builder for each iteration, so
  // their growth is part of the measured time.
  std::vector<Node> items_;
  std::vector<Member> members_;
};

// One string literal with writeCompact's escapes, appended at o (room reserved by
// the caller: at most 6 bytes per input byte plus the quotes). Runs of 16 plain bytes
// are copied whole.
char* putString(std::string_view s, char* o) {
  static constexpr char kHex[] = "0123456789abcdef";
  *o++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  // The bytes that may need an escape. 0xE2 is the first byte of U+2028 and U+2029 but also of
  // ordinary characters such as the dash and curly quotes, so here it only ends the plain run, and
  // the bytewise code below decides.
  const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2)), ctl = _mm_set1_epi8(0x1F);
  while (p < end) {
    // A full load needs 16 readable bytes; a shorter tail goes through the bytewise code.
    if (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, bslash));
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_cmpeq_epi8(x, gt)));
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, e2)));
      // SSE2 compares bytes for greater or less only as signed values, where non-ASCII bytes count
      // as negative. The unsigned minimum with 0x1F equals the byte only if the byte is at most
      // 0x1F.
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(x, ctl), x));  // bytes <= 0x1F
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
      // The lowest set bit is the first byte needing attention. __builtin_ctz is undefined for 0,
      // so an empty mask is handled apart and means that all 16 are plain.
      const unsigned plain = mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
      // Copies all 16 bytes, even when fewer are plain, because a fixed size is cheaper than a
      // variable one. If the quote is the fourth byte, `plain` is 3, both pointers advance by 3,
      // and what was copied beyond is overwritten. The 6 bytes reserved for each input byte leave
      // room for the surplus.
      std::memcpy(o, p, 16);
      o += plain;
      p += plain;
      if (plain == 16) continue;
    }
    // Here `p` is at the byte that ended the run or in the short tail. The unsigned type matters:
    // as signed chars, non-ASCII bytes would pass the test for c < 0x20.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      *o++ = '\\';
      *o++ = static_cast<char>(c);
    } else if (c == '\n') {
      *o++ = '\\', *o++ = 'n';
    } else if (c == '\r') {
      *o++ = '\\', *o++ = 'r';
    } else if (c == '\t') {
      *o++ = '\\', *o++ = 't';
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::memcpy(o, "\\u00", 4);
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 15];
      o += 6;
    } else if (c == 0xE2 && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
               (static_cast<unsigned char>(p[2]) == 0xA8 ||
                static_cast<unsigned char>(p[2]) == 0xA9)) {
      // Three input bytes become one six-character escape. `p` moves past all three here, and
      // `continue` skips the single step at the end of the loop.
      std::memcpy(o, p[2] == static_cast<char>(0xA8) ? "\\u2028" : "\\u2029", 6);
      o += 6;
      p += 3;
      continue;
    } else {
      *o++ = static_cast<char>(c);
    }
    ++p;
  }
  *o++ = '"';
  return o;
}

// Writes the node at `o` and returns the position after it. Nothing here checks for space; write()
// sizes the buffer for the whole tree beforehand.
char* put(const Node& n, char* o) {
  using kevo::json::Kind;
  switch (n.kind) {
    case Kind::Null:
      std::memcpy(o, "null", 4);
      return o + 4;
    case Kind::Bool:
      std::memcpy(o, n.b ? "true" : "false", n.b ? 4 : 5);
      return o + (n.b ? 4 : 5);
    case Kind::Number:
      // The literal goes out as it was read, so 0.70 stays 0.70 and long integers lose no digits.
      std::memcpy(o, n.text.data(), n.text.size());
      return o + n.text.size();
    case Kind::String:
      return putString(n.text, o);
    case Kind::Array:
      *o++ = '[';
      // Children are already in final order, with duplicates gone, so the loop only has to place
      // the commas.
      for (uint32_t i = 0; i < n.n; ++i) {
        if (i) *o++ = ',';
        o = put(n.items[i], o);
      }
      *o++ = ']';
      return o;
    case Kind::Object:
      *o++ = '{';
      for (uint32_t i = 0; i < n.n; ++i) {
        if (i) *o++ = ',';
        o = putString(n.members[i].key, o);
        *o++ = ':';
        o = put(n.members[i].value, o);
      }
      *o++ = '}';
      return o;
  }
  // Reached only if `kind` holds none of the values above; nothing is written then.
  return o;
}

// The compact form into `buf`, sized for the worst case (6 bytes per input byte plus
// slack) once and then reused, as the writer's own buffer is. Returns its length.
size_t write(const Node& n, std::vector<char>& buf, size_t inputSize) {
  // A control byte in a string is the worst case, one byte in and six out, while numbers, literals
  // and punctuation never grow. An input of 1000000 bytes asks for 6000064. `inputSize` must be
  // the length of the text the tree was parsed from.
  const size_t worst = 6 * inputSize + 64;
  if (buf.size() < worst) buf.resize(worst);
  return static_cast<size_t>(put(n, buf.data()) - buf.data());
}

}  // namespace proto

// Arg 0: parse only (UTF-8 check, walk into the view tree); 1: the round trip.
void BM_ViewTreePrototype(benchmark::State& st) {
  const std::string& b = body();
  // A view on the body itself, with no copy; the capacity tells simdjson how much padding lies
  // behind the text.
  simdjson::padded_string_view in(b.data(), b.size(), b.capacity());
  od::parser parser;
  // Allocated and zeroed once, outside the timing. Should a tree need more than these 8 MB, the
  // arena takes further memory from the default resource.
  std::vector<std::byte> block(size_t{8} << 20);  // reused by every request
  const bool write = st.range(0) == 1;
  std::vector<char> scratch;
  for (auto _ : st) {
    if (!simdjson::validate_utf8(b.data(), b.size())) st.SkipWithError("utf8");
    // A new arena over the same block starts again at its beginning, so each iteration overwrites
    // the nodes of the one before. No tree may be kept across iterations.
    std::pmr::monotonic_buffer_resource arena(block.data(), block.size());
    proto::Builder builder(&arena);
    od::document doc;
    if (parser.iterate(in).get(doc)) st.SkipWithError("iterate");
    od::value root;
    if (doc.get_value().get(root)) st.SkipWithError("root");
    proto::Node tree;
    if (!builder.value(root, tree)) st.SkipWithError("walk");
    if (write) {
      // Like writeCompact: the bytes go into a reused buffer, then into a string of
      // their own.
      std::string out(scratch.data(), proto::write(tree, scratch, b.size()));
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(tree);
  }
  // Runs once after the timing, so the comparison costs nothing in the figures. The tree is built
  // again because those of the loop are gone, and a mismatch marks the benchmark as failed instead
  // of reporting a speed for wrong output.
  if (write) {
    proto::Node tree;
    od::document doc;
    od::value root;
    std::pmr::monotonic_buffer_resource arena;
    proto::Builder builder(&arena);
    // The order matters: the parser is set on the input, the root is taken from the document, then
    // the tree is built. The first failure skips the remaining steps.
    if (parser.iterate(in).get(doc) || doc.get_value().get(root) || !builder.value(root, tree))
      st.SkipWithError("walk");
    const std::string_view got(scratch.data(), proto::write(tree, scratch, b.size()));
    if (got != kevo::json::writeCompact(*kevo::json::parse(b)))
      st.SkipWithError("the prototype's output differs from writeCompact's");
  }
  setBytes(st);
}
BENCHMARK(BM_ViewTreePrototype)->Arg(0)->Arg(1);

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_SimdjsonWalk);
BENCHMARK(BM_SimdjsonWalkRaw);
BENCHMARK(BM_Parse);
BENCHMARK(BM_WriteCompact);
BENCHMARK(BM_CompactSize);
BENCHMARK(BM_RoundTrip);
BENCHMARK(BM_RoundTripHeavyNonAscii);

// Summarizes a body for the report header, so that figures can be read against the share of bytes
// that need special handling. The compact size shows 0 if the body does not parse.
std::string describe(const std::string& b) {
  size_t nonAscii = 0, backslashes = 0, html = 0;
  // The bytes are read as unsigned; as signed chars none would compare as at least 0x80.
  for (unsigned char c : b) {
    nonAscii += c >= 0x80;
    backslashes += c == '\\';
    html += c == '<' || c == '>' || c == '&';
  }
  auto v = kevo::json::parse(b);
  size_t out = v ? kevo::json::writeCompact(*v).size() : 0;
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "%zu bytes, %.1f%% non-ASCII bytes, %zu backslashes, %zu of <>&, compact output "
                "%zu bytes",
                b.size(), 100.0 * static_cast<double>(nonAscii) / static_cast<double>(b.size()),
                backslashes, html, out);
  return buf;
}

}  // namespace

// The context lines must be added before the benchmarks run, as they are printed in the report
// header. Describing both bodies here also builds them, so no benchmark triggers the generation.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("body", describe(body()));
  benchmark::AddCustomContext("heavy body", describe(heavyBody()));
  // simdjson selects an implementation to suit the CPU, so its name belongs with the figures when
  // machines are compared.
  benchmark::AddCustomContext("simdjson", simdjson::get_active_implementation()->name());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
