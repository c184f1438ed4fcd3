// JSON tree speed on a generated ~1 MB chat-completions body, side by side with
// simdjson's own On-Demand walk (the parse limit) and memcpy.
//
//   build-json/json_bench --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
//
// MB/s is bytes of the input body per second (SetBytesProcessed) for every row.

// String concatenation in the generator trips GCC 12's -Wrestrict false positive.
#pragma GCC diagnostic ignored "-Wrestrict"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

namespace {

namespace od = simdjson::ondemand;
using kevo::json::Value;

// Small deterministic generator (xorshift).
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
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

int gRarePercent = 4;  // share of rare words, in percent

std::string words(Rng& r, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += r.below(100) < static_cast<size_t>(gRarePercent) ? r.pick(kRare) : r.pick(kCommon);
  }
  return s;
}

// Tool output text in JSON-escaped form: lines of code, logs, listings.
std::string toolOutput(Rng& r, size_t bytes) {
  std::string s;
  int kind = static_cast<int>(r.below(4));
  size_t line = 0;
  while (s.size() < bytes) {
    ++line;
    switch (kind) {
      case 0:  // source listing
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

std::string makeBody() {
  Rng r;
  std::string b = "{\"model\":\"qwen3-coder-30b\",\"stream\":true,\"temperature\":0.70,";
  b += "\"max_tokens\":32768,\"top_p\":1.0,\"seed\":12345678901234567890,\"messages\":[";
  b += "{\"role\":\"system\",\"content\":\"You are a coding agent. " + words(r, 300) + "\"}";
  b += ",{\"role\":\"user\",\"content\":\"" + words(r, 60) + "\"}";
  int call = 0;
  while (b.size() < 940 * 1024) {
    ++call;
    std::string id = "call_" + std::to_string(r.next() % 100000000) + "abcdef";
    b +=
        ",{\"role\":\"assistant\",\"content\":\"" + words(r, 20) + "\",\"reasoning_content\":\"" +
        words(r, 40) + "\",\"tool_calls\":[{\"id\":\"" + id +
        "\",\"type\":\"function\",\"function\":{\"name\":\"bash\",\"arguments\":\"{\\\"command\\\":"
        "\\\"grep -rn \\\\\\\"" +
        r.pick(kCommon) + "\\\\\\\" src/ | head -50\\\",\\\"timeout\\\":120000}\"}}]}";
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

std::string padded(std::string s) {
  s.reserve(s.size() + kevo::json::kParsePadding);
  return s;
}

// The main body: English and code, about 1% of its bytes non-ASCII.
const std::string& body() {
  static const std::string b = padded(makeBody());
  return b;
}

// A stress variant: a third of the words non-ASCII or escaped.
const std::string& heavyBody() {
  static const std::string b = [] {
    gRarePercent = 33;
    std::string s = padded(makeBody());
    gRarePercent = 4;
    return s;
  }();
  return b;
}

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
  bool unescape;
  size_t sink = 0;

  bool value(od::value v) {
    od::json_type t;
    if (v.type().get(t)) return false;
    switch (t) {
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o)) return false;
        for (auto f : o) {
          if (f.error()) return false;
          od::field fl = std::move(f).value_unsafe();
          std::string_view k;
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
      default:
        sink += v.raw_json_token().size();
        return true;
    }
  }
};

void simdjsonWalk(benchmark::State& st, bool unescape) {
  simdjson::padded_string in(body());
  od::parser parser;
  Walk w{unescape};
  for (auto _ : st) {
    od::document doc;
    if (parser.iterate(in).get(doc)) st.SkipWithError("iterate");
    od::object o;
    if (doc.get_object().get(o)) st.SkipWithError("root");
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

void BM_Parse(benchmark::State& st) {
  const std::string& b = body();
  for (auto _ : st) {
    auto v = kevo::json::parse(b);
    if (!v) st.SkipWithError("parse");
    benchmark::DoNotOptimize(v);
  }
  setBytes(st);
}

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

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_SimdjsonWalk);
BENCHMARK(BM_SimdjsonWalkRaw);
BENCHMARK(BM_Parse);
BENCHMARK(BM_WriteCompact);
BENCHMARK(BM_CompactSize);
BENCHMARK(BM_RoundTrip);
BENCHMARK(BM_RoundTripHeavyNonAscii);

std::string describe(const std::string& b) {
  size_t nonAscii = 0, backslashes = 0, html = 0;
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("body", describe(body()));
  benchmark::AddCustomContext("heavy body", describe(heavyBody()));
  benchmark::AddCustomContext("simdjson", simdjson::get_active_implementation()->name());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
