// The vectorized string paths of the parser and the writers against plain byte-by-byte
// reference implementations, on many generated strings of every length and mix.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "support/rng.h"

namespace kevo::json {
namespace {

using testsupport::Rng;

// Length of the valid UTF-8 sequence at s[i], 0 when s[i] starts none.
size_t seqLen(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t avail = s.size() - i;
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b(i + 1) >= lo && b(i + 1) <= hi && (b(i + 2) & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(i + 1) >= lo && b(i + 1) <= hi && (b(i + 2) & 0xC0) == 0x80 &&
                   (b(i + 3) & 0xC0) == 0x80
               ? 4
               : 0;
  }
  return 0;
}

// The compact string form, one byte at a time.
std::string refQuote(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string o = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = seqLen(s, i);
    if (c < 0x80) {
      switch (c) {
        case '"':
          o += "\\\"";
          break;
        case '\\':
          o += "\\\\";
          break;
        case '\n':
          o += "\\n";
          break;
        case '\r':
          o += "\\r";
          break;
        case '\t':
          o += "\\t";
          break;
        case '\b':
          o += "\\b";
          break;
        case '\f':
          o += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 15];
          } else {
            o += static_cast<char>(c);
          }
      }
      ++i;
    } else if (n == 0) {
      o += "\\ufffd";
      ++i;
    } else if (n == 3 && s.compare(i, 3, "\xE2\x80\xA8") == 0) {
      o += "\\u2028";
      i += 3;
    } else if (n == 3 && s.compare(i, 3, "\xE2\x80\xA9") == 0) {
      o += "\\u2029";
      i += 3;
    } else {
      o.append(s, i, n);
      i += n;
    }
  }
  return o + "\"";
}

// A string of `len` pieces drawn from a mix weighted towards plain text.
std::string randomText(Rng& r, size_t len, bool allowInvalid) {
  static const char* pieces[] = {"a",
                                 "b",
                                 "x",
                                 " ",
                                 "0",
                                 "\n",
                                 "\"",
                                 "\\",
                                 "<",
                                 ">",
                                 "&",
                                 "\t",
                                 "\r",
                                 "\x01",
                                 "\x1f",
                                 "\x7f",
                                 "/",
                                 "\xC3\xA9",
                                 "\xE4\xB8\xAD",
                                 "\xF0\x9F\x98\x80",
                                 "\xE2\x80\xA8",
                                 "\xE2\x80\xA9",
                                 "\xE2\x80\xA6",
                                 "\xE2\x82\xAC"};
  static const char* invalid[] = {"\xFF", "\x80", "\xC3", "\xE2\x80", "\xED\xA0\x80", "\xF0\x9F"};
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    size_t k = r.below(100);
    if (k < 60) {
      s += static_cast<char>('a' + r.below(26));
    } else if (allowInvalid && k < 63) {
      s += invalid[r.below(sizeof invalid / sizeof *invalid)];
    } else {
      s += pieces[r.below(sizeof pieces / sizeof *pieces)];
    }
  }
  return s;
}

TEST(JsonDifferential, WriterMatchesReference) {
  Rng r{0x1234567};
  for (int round = 0; round < 3000; ++round) {
    size_t len = round < 400 ? static_cast<size_t>(round) : r.below(round % 7 == 0 ? 3000 : 300);
    std::string s = randomText(r, len, round % 3 == 0);
    std::string want = refQuote(s);
    ASSERT_EQ(quoteString(s), want) << "round " << round;
    ASSERT_EQ(compactSize(Value(s)), want.size()) << "round " << round;
    // Appending after existing output must not disturb it.
    std::string out = "prefix";
    writeString(s, out);
    ASSERT_EQ(out, "prefix" + want);
  }
}

TEST(JsonDifferential, ParserDecodesWhatTheWriterWrote) {
  Rng r{0xABCDEF};
  for (int round = 0; round < 3000; ++round) {
    size_t len = round < 400 ? static_cast<size_t>(round) : r.below(round % 7 == 0 ? 3000 : 300);
    std::string s = randomText(r, len, false);
    // The writer's form, and the same text with every non-ASCII character and some ASCII
    // ones written as \u escapes (surrogate pairs above U+FFFF).
    std::string quoted = quoteString(s);
    auto v = parse("[" + quoted + "]");
    ASSERT_TRUE(v) << quoted;
    ASSERT_EQ(v->arr()[0].str(), s) << "round " << round;

    std::string esc = "\"";
    for (size_t i = 0; i < s.size();) {
      size_t n = seqLen(s, i);
      auto c = static_cast<unsigned char>(s[i]);
      uint32_t cp = c;
      if (n == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      if (n == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      if (n == 4) {
        cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
             (s[i + 3] & 0x3F);
      }
      char buf[16];
      if (cp >= 0x10000) {
        uint32_t u = cp - 0x10000;
        snprintf(buf, sizeof buf, "\\u%04X\\u%04x", 0xD800 + (u >> 10), 0xDC00 + (u & 0x3FF));
        esc += buf;
      } else if (cp >= 0x80 || cp < 0x20 || cp == '"' || cp == '\\' || r.below(10) == 0) {
        snprintf(buf, sizeof buf, "\\u%04x", cp);
        esc += buf;
      } else {
        esc += static_cast<char>(cp);
      }
      i += n;
    }
    esc += "\"";
    auto w = parse(esc);
    ASSERT_TRUE(w) << esc;
    ASSERT_EQ(w->str(), s) << "round " << round;
  }
}

TEST(JsonDifferential, BigTreeRoundTrip) {
  Rng r{42};
  Array items;
  for (int i = 0; i < 400; ++i) {
    Object o;
    o.emplace_back("text", Value(randomText(r, r.below(2000), true)));
    o.emplace_back("id", Value::integer(i));
    o.emplace_back("ok", Value(i % 2 == 0));
    items.push_back(Value(std::move(o)));
  }
  Value tree(Object{{"items", Value(std::move(items))}});
  std::string w = writeCompact(tree);
  EXPECT_EQ(compactSize(tree), w.size());
  // Invalid bytes were written as \ufffd escapes; read back they are U+FFFD itself,
  // which the next write leaves as UTF-8: from then on the round trip is a fixed point.
  auto back = parse(w);
  ASSERT_TRUE(back);
  std::string w2 = writeCompact(*back);
  EXPECT_EQ(compactSize(*back), w2.size());
  auto again = parse(w2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *back);
  EXPECT_TRUE(writeCompact(*again) == w2);
}

}  // namespace
}  // namespace kevo::json

namespace kevo::json {
namespace {

// A new thread starts with an empty output buffer, so long strings take the writer's
// paths that check and grow the room as they go.
TEST(JsonDifferential, LongStringsOnFreshThreads) {
  Rng r{7};
  for (int round = 0; round < 60; ++round) {
    std::string s;
    size_t chunks = 1 + r.below(40);
    for (size_t c = 0; c < chunks; ++c) {
      switch (r.below(4)) {
        case 0:
          s += std::string(64, '<');
          break;  // every byte a 6-byte escape
        case 1:
          s += std::string(64, 'a');
          break;  // plain
        case 2:
          s += randomText(r, 64, false);
          break;  // mixed
        default:
          s += randomText(r, 64, true);
          break;  // with invalid bytes
      }
    }
    s += std::string(r.below(130), 'z');
    std::string got, want = refQuote(s);
    size_t size = 0;
    std::thread([&] {
      got = quoteString(s);
      size = compactSize(Value(s));
    }).join();
    ASSERT_TRUE(got == want) << "round " << round;
    ASSERT_EQ(size, want.size());
  }
  // Fully escaped 64-byte chunks then a plain tail: the room left when the chunked
  // path hands over depends on the chunk count; every count is tried.
  for (size_t chunks = 1; chunks <= 100; ++chunks) {
    std::string s = std::string(64 * chunks, '<') + std::string(127, 'z');
    std::string got;
    std::thread([&] { got = quoteString(s); }).join();
    ASSERT_TRUE(got == refQuote(s)) << chunks;
  }
}

}  // namespace
}  // namespace kevo::json
