#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"

namespace kevo::json {
namespace {

// Parses and writes back compactly; "<none>" when parsing fails.
std::string roundTrip(std::string_view in) {
  auto v = parse(in);
  if (!v) return "<none>";
  return writeCompact(*v);
}

// One table row. `out` is the compact form after decoding, sorting and re-escaping, so it often
// differs from a valid `in`; `name` only labels a failure.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// EXPECT rather than ASSERT lets the remaining rows run after one fails, and the row's name in the
// message tells which one it was.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(roundTrip(c.in), c.out) << c.name;
    // The same through the padded copy path: a string with spare room after it.
    std::string padded = c.in;
    // The reserve must come before data() is taken, since it may move the text. The view below
    // still has the original length, so the spare bytes are not part of the JSON.
    padded.reserve(padded.size() + kParsePadding);
    auto v = parsePadded(std::string_view(padded.data(), c.in.size()));
    EXPECT_EQ(v ? writeCompact(*v) : "<none>", c.out) << c.name << " (padded)";
  }
}

TEST(JsonParse, NumberLiteralsKeptExactly) {
  runCases({
      {"decimal", R"([0.70])", R"([0.70])"},
      {"exponent", R"([1e3])", R"([1e3])"},
      {"big integer", R"([12345678901234567890])", R"([12345678901234567890])"},
      {"huge exponent", R"([1.5e400])", R"([1.5e400])"},
      {"negative", R"([-0.0,-1E-7,2E+10])", R"([-0.0,-1E-7,2E+10])"},
      {"long digits", R"({"a":3.14159265358979323846264338327950288})",
       R"({"a":3.14159265358979323846264338327950288})"},
      {"with blanks", "[ 1 , 2\n,\t3 ]", "[1,2,3]"},
      {"root number", "1.0", "1.0"},
      {"root number then garbage", "123abc", "<none>"},
      {"leading zero", "[01]", "<none>"},
      {"bare dot", "[1.]", "<none>"},
      {"bare exponent", "[1e]", "<none>"},
      {"plus sign", "[+1]", "<none>"},
      {"minus alone", "[-]", "<none>"},
      {"hex", "[0x10]", "<none>"},
      {"nan", "[NaN]", "<none>"},
      {"leading dot", "[.5]", "<none>"},
  });
}

// A literal must match in full and end at a delimiter: comparing only the first four bytes would
// let "truefalse" through as true.
TEST(JsonParse, Literals) {
  runCases({
      {"all", "[true,false,null]", "[true,false,null]"},
      {"root null", "null", "null"},
      {"root true", " true ", "true"},
      {"misspelt", "[tru]", "<none>"},
      {"glued", "[truefalse]", "<none>"},
      {"capital", "[True]", "<none>"},
      {"nul", "[nul]", "<none>"},
  });
}

TEST(JsonParse, StringEscapes) {
  // Some literals below are split in two because a C++ \x escape takes all the hex digits that
  // follow: "\xA8b" would be read as one escape, not as byte A8 and the letter b.
  runCases({
      {"simple escapes", R"(["a\"b\\c\/d\b\f\n\r\t"])", R"(["a\"b\\c/d\b\f\n\r\t"])"},
      {"unicode escape", R"(["\u00e9\u4e2d"])", "[\"\xC3\xA9\xE4\xB8\xAD\"]"},
      {"html escapes kept", R"(["<a href='x'>&amp;</a>"])",
       R"(["\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e"])"},
      {"escaped html decoded then re-escaped", R"(["\u003c\u003e\u0026"])",
       R"(["\u003c\u003e\u0026"])"},
      {"line separators",
       "[\"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\"]",
       R"(["a\u2028b\u2029c"])"},
      {"other E2 sequences", "[\"\xE2\x80\xA6\xE2\x80\x94\"]", "[\"\xE2\x80\xA6\xE2\x80\x94\"]"},
      {"controls", R"(["\u0000\u0001\u001f\u007f"])", "[\"\\u0000\\u0001\\u001f\x7F\"]"},
      {"escaped controls upper hex", R"(["\u001F\u000B"])", R"(["\u001f\u000b"])"},
      {"bad escape", R"(["\x"])", "<none>"},
      {"short unicode", R"(["\u12"])", "<none>"},
      {"non-hex unicode", R"(["\u12g4"])", "<none>"},
      {"raw control char",
       "[\"a\x01"
       "b\"]",
       "<none>"},
      {"raw newline", "[\"a\nb\"]", "<none>"},
      {"escaped key", R"({"a\nb":1,"\u0061":2})", R"({"a":2,"a\nb":1})"},
      {"emoji", "[\"\xF0\x9F\x98\x80\"]", "[\"\xF0\x9F\x98\x80\"]"},
      {"slash not escaped", R"(["a/b"])", R"(["a/b"])"},
      {"DEL kept", "[\"\x7F\"]", "[\"\x7F\"]"},
  });
}

// A pair joins into one character: D83D gives 0x3D << 10 and DE00 gives 0x200, so 0x10000 + 0xF400
// + 0x200 = U+1F600, the bytes F0 9F 98 80. A half without its partner becomes U+FFFD, and the
// escape after a lone high half must still be read for itself: with two highs and a low, the
// second high pairs up. Bad hex after a high half still fails the whole input.
TEST(JsonParse, Surrogates) {
  runCases({
      {"valid pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"valid pair upper", R"(["\uD83D\uDE00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"lone high at end", R"(["abc\ud83d"])", "[\"abc\xEF\xBF\xBD\"]"},
      {"lone high then text", R"(["\ud83dxyz"])", "[\"\xEF\xBF\xBDxyz\"]"},
      {"lone low", R"(["\ude00x"])", "[\"\xEF\xBF\xBDx\"]"},
      {"high then non-surrogate escape", R"(["\ud83d\u0041"])",
       "[\"\xEF\xBF\xBD"
       "A\"]"},
      {"two highs then low", R"(["\ud83d\ud83d\ude00"])", "[\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"]"},
      {"low then high", R"(["\ude00\ud83d"])", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"escaped backslash before u", R"(["\\ud83d"])", R"(["\\ud83d"])"},
      {"escaped backslash then lone", R"(["\\\ud83d"])", "[\"\\\\\xEF\xBF\xBD\"]"},
      {"lone in key", R"({"\ud83d":1})", "{\"\xEF\xBF\xBD\":1}"},
      {"high then newline escape", R"(["\ud83d\n"])", "[\"\xEF\xBF\xBD\\n\"]"},
      {"high then bad escape", R"(["\ud83d\uzzzz"])", "<none>"},
  });
}

// Replacement counts bytes, not broken sequences: E2 82 gives two U+FFFD and F4 90 80 80 gives
// four. Decoding resumes at the next byte, so valid neighbours survive. Outside a string such a
// byte is a syntax error instead.
TEST(JsonParse, InvalidUtf8BecomesReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  runCases({
      {"lone continuation",
       "[\"a\x80"
       "b\"]",
       "[\"a" + r + "b\"]"},
      {"truncated sequence", "[\"\xE2\x82\"]", "[\"" + r + r + "\"]"},
      {"truncated then ascii", "[\"\xE2\x82x\"]", "[\"" + r + r + "x\"]"},
      {"overlong", "[\"\xC0\xAF\"]", "[\"" + r + r + "\"]"},
      {"surrogate encoded", "[\"\xED\xA0\x80\"]", "[\"" + r + r + r + "\"]"},
      {"above max", "[\"\xF4\x90\x80\x80\"]", "[\"" + r + r + r + r + "\"]"},
      {"byte FF", "[\"\xFF\"]", "[\"" + r + "\"]"},
      {"in key", "{\"k\xFF\":1}", "{\"k" + r + "\":1}"},
      {"outside strings", "[1,\xFF]", "<none>"},
      {"valid neighbours", "[\"\xC3\xA9\xFF\xC3\xA9\"]", "[\"\xC3\xA9" + r + "\xC3\xA9\"]"},
  });
}

TEST(JsonParse, DuplicateKeysLastWins) {
  runCases({
      {"two", R"({"a":1,"a":2})", R"({"a":2})"},
      {"three interleaved", R"({"b":1,"a":1,"b":2,"c":3,"b":3})", R"({"a":1,"b":3,"c":3})"},
      {"nested", R"({"x":{"k":1,"k":{"z":1}}})", R"({"x":{"k":{"z":1}}})"},
      {"escaped equal key", R"({"a":1,"\u0061":2})", R"({"a":2})"},
  });
}

// Members are ordered by unsigned byte value: the empty key, then B (0x42), a, aa, b. The key
// starting with C3 must follow z (0x7A); a comparison of signed chars would put it first.
TEST(JsonParse, KeysSortedByBytes) {
  runCases({
      {"order", R"({"b":1,"a":2,"B":3,"aa":4,"":5})", R"({"":5,"B":3,"a":2,"aa":4,"b":1})"},
      {"non-ascii after ascii", "{\"\xC3\xA9\":1,\"z\":2}", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"empty containers", R"({"o":{},"a":[]})", R"({"a":[],"o":{}})"},
  });
}

// A body with data after its value is not JSON: reading its valid prefix would
// forward a rewritten body the client never sent.
TEST(JsonParse, DataAfterTheValueRejected) {
  // Only blanks may follow the value. A root number or literal has no closing mark of its own, so
  // the byte after it decides: "12.5 " passes but "123abc" and "truex" fail.
  runCases({
      {"second object", R"({"a":1}{"b":2})", "<none>"},
      {"garbage", R"({"a":1} garbage)", "<none>"},
      {"unclosed string after", R"({"a":1} "abc)", "<none>"},
      {"extra bracket", R"([1,2]])", "<none>"},
      {"extra brace", R"({"a":[1]}})", "<none>"},
      {"braces then a partial object", R"({"a":1}}}}{"x":)", "<none>"},
      {"control char after", "{\"a\":1}\"\x01\"", "<none>"},
      {"invalid utf8 after", "{\"a\":1}\xFF\xFE", "<none>"},
      {"root string", R"("x" y)", "<none>"},
      {"root literal glued", "truex", "<none>"},
      {"root number glued", "123abc", "<none>"},
      {"two numbers", "1 2", "<none>"},
      {"blanks around", " \t{\"a\":1}\r\n ", R"({"a":1})"},
      {"newline after", "{\"a\":1}\n", R"({"a":1})"},
      {"root literal with blanks", " true \n", "true"},
      {"root number with blanks", "12.5 ", "12.5"},
  });
}

// Tool outputs may follow their JSON with a notice: parseFirst reads the value.
TEST(JsonParse, ParseFirstReadsTheFirstValueOnly) {
  // What follows the first value need not be JSON at all. A brace inside a string does not end the
  // object, and a first value that is cut short still yields nothing.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[\n1,\n2\n]\nnpm notice trailing text\n", "[1,2]"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"({"a":"}"} x)", R"({"a":"}"})"},
      {"{\"a\":1", "<none>"},
      {"not json", "<none>"},
  };
  for (const auto& c : cases) {
    auto v = parseFirst(c.in);
    EXPECT_EQ(v ? writeCompact(*v) : "<none>", c.out) << c.in;
  }
}

// Refusal covers the whole input, with no partial tree. In "truncated nested" the inner object is
// complete, yet the array and the outer object around it are not.
TEST(JsonParse, MalformedRejected) {
  runCases({
      {"empty", "", "<none>"},
      {"blank", "  \n ", "<none>"},
      {"truncated object", R"({"a":1)", "<none>"},
      {"truncated key", R"({"a)", "<none>"},
      {"truncated after colon", R"({"a":)", "<none>"},
      {"truncated array", "[1,2", "<none>"},
      {"truncated nested", R"({"a":[1,{"b":2})", "<none>"},
      {"truncated string", R"(["abc)", "<none>"},
      {"missing colon", R"({"a" 1})", "<none>"},
      {"missing comma", "[1 2]", "<none>"},
      {"trailing comma array", "[1,]", "<none>"},
      {"trailing comma object", R"({"a":1,})", "<none>"},
      {"colon in array", R"(["a":1])", "<none>"},
      {"second colon", R"({"k":"a":1})", "<none>"},
      {"non-string key", R"({1:2})", "<none>"},
      {"mismatched", R"([1})", "<none>"},
      {"single quotes", "['a']", "<none>"},
      {"comment", "[1 /* x */]", "<none>"},
      {"bare word", "hello", "<none>"},
      {"lone close", "]", "<none>"},
  });
}

// Openers first, then as many closers: depth 3 with square brackets gives "[[[]]]". A negative
// depth would turn into a huge count in the cast.
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<size_t>(depth), open) +
         std::string(static_cast<size_t>(depth), close);
}

// Input far too deep must come back as a plain failure, for arrays, for objects and for openers
// that are never closed.
TEST(JsonParse, DeepNestingDoesNotCrash) {
  EXPECT_FALSE(parse(nested(10000, '[', ']')).has_value());
  std::string objs;
  for (int i = 0; i < 10000; ++i) objs += "{\"a\":";
  objs += "1";
  objs += std::string(10000, '}');
  EXPECT_FALSE(parse(objs).has_value());
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
  // Within the limit: parsed and written back unchanged.
  std::string ok = nested(kMaxDepth, '[', ']');
  auto v = parse(ok);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(writeCompact(*v), ok);
  // The limit is inclusive: kMaxDepth levels parse, one more is refused. Testing both sides
  // catches an error of one.
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, '[', ']')).has_value());
}

TEST(JsonParse, LargeAndUnpaddedInputs) {
  // Inputs ending at every offset of a page exercise the in-place and copy paths.
  std::string big = "{\"k\":\"" + std::string(5000, 'x') + "\",\"n\":[1,2,3]}";
  // The text starts `off` bytes into a buffer built anew each round, and no spare room is
  // requested behind it, unlike in runCases.
  for (size_t off = 0; off < 128; ++off) {
    std::string buf(off, ' ');
    buf += big;
    auto v = parse(std::string_view(buf).substr(off));
    ASSERT_TRUE(v.has_value()) << off;
    EXPECT_EQ(v->find("k")->str().size(), 5000u);
  }
}

TEST(JsonWrite, CompactEscapes) {
  Value v(
      Object{{"s", Value(std::string("q\"b\\s/ n\n r\r t\t b\b f\f \x01 \x1f <>& \xE2\x80\xA8"))}});
  EXPECT_EQ(writeCompact(v),
            R"({"s":"q\"b\\s/ n\n r\r t\t b\b f\f \u0001 \u001f \u003c\u003e\u0026 \u2028"})");
  EXPECT_EQ(quoteString("a<b"), R"("a\u003cb")");
  std::string out = "x";
  writeString("y", out);
  EXPECT_EQ(out, "x\"y\"");
  // Invalid UTF-8 (a badly cut text) is written as \ufffd per byte.
  EXPECT_EQ(quoteString("a\xE2\x82"), R"("a\ufffd\ufffd")");
  // The explicit length is needed: built from the pointer alone, the string would stop at the NUL
  // and be empty.
  EXPECT_EQ(quoteString(std::string("\0", 1)), R"("\u0000")");
  // Many escapes in a row grow the output well past the input size.
  std::string manyOut = "\"";
  // Each two-byte input pair becomes 12 bytes, so 2000 bytes grow to 12002 with the quotes. That
  // is six output bytes per input byte.
  for (int i = 0; i < 1000; ++i) manyOut += "\\ufffd\\u003c";
  manyOut += "\"";
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "\xFF<";
  EXPECT_EQ(quoteString(many), manyOut);
  EXPECT_EQ(compactSize(Value(many)), manyOut.size());
}

TEST(JsonWrite, CompactAppends) {
  std::string out = "prefix:";
  // The comparison yields a bool, so the first item is true; a default Value is null.
  writeCompact(Value(Array{Value(1.5 > 1), Value()}), out);
  EXPECT_EQ(out, "prefix:[true,null]");
}

TEST(JsonWrite, CompactSizeMatches) {
  std::vector<std::string> inputs = {
      "null",
      "true",
      "0.70",
      R"("")",
      R"({})",
      R"([])",
      R"({"a":[1,2,{"b":"c<d>&e"}],"f":"\u2028\u2029\u0000\u001f\n\t\"\\"})",
      "[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE2\x80\xA6\"]",
      R"({"messages":[{"role":"user","content":"hello"},{"role":"tool","content":"x\ny"}]})",
  };
  for (const std::string& in : inputs) {
    auto v = parse(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(compactSize(*v), writeCompact(*v).size()) << in;
  }
  // Three bad bytes at six each, a blank, U+2028 as a six-byte escape and two quotes: 27 bytes.
  Value bad(std::string("\xFF\xE2\x82 \xE2\x80\xA8"));
  EXPECT_EQ(compactSize(bad), writeCompact(bad).size());
  std::string longText(100000, 'a');
  // Since 97 leaves 2 when divided by 5, the five characters all take turns: '<' at 0, the quote
  // at 97, '&' at 194, the newline at 291, \x01 at 388. The odd step also keeps shifting them
  // against any power-of-two block.
  for (size_t i = 0; i < longText.size(); i += 97) longText[i] = "<\n\"\x01&"[i % 5];
  Value big(Array{Value(longText), Value(Object{{"k", Value(longText)}})});
  EXPECT_EQ(compactSize(big), writeCompact(big).size());
}

// A sizer is asked for long strings only, and its answers are what gets counted.
TEST(JsonWrite, CompactSizeWithASizer) {
  // Static, so the lambda can record into it without a capture.
  static std::vector<size_t> asked;
  static constexpr StringSizer kRecording = [](std::string_view s) {
    asked.push_back(s.size());
    return compactStringSize(s);
  };
  std::string longText(kSizerMinBytes, 'a');
  longText[10] = '\n';
  longText[20] = '<';
  // The threshold applies to the raw length and includes kSizerMinBytes itself. The long key and
  // its value are asked for, in that order; the run of quotes is one byte short and is counted
  // without the sizer, although its escaped form is about twice as long.
  Value v(Object{{std::string(kSizerMinBytes + 1, 'k'), Value(longText)},
                 {"short", Value(std::string(kSizerMinBytes - 1, '"'))}});
  EXPECT_EQ(compactSize(v, kRecording), writeCompact(v).size());
  EXPECT_EQ(asked, (std::vector<size_t>{kSizerMinBytes + 1, kSizerMinBytes}));
  EXPECT_EQ(compactStringSize(longText), quoteString(longText).size());

  // A sizer's answer stands for the whole string, quotes included, and is used unchecked: the
  // total here is exactly 7.
  static constexpr StringSizer kWrong = [](std::string_view) { return size_t{7}; };
  EXPECT_EQ(compactSize(Value(longText), kWrong), 7u);
}

TEST(JsonWrite, RoundTripIsIdempotent) {
  std::string in =
      "{\"z\":[1,2.50,-3e9,{\"y\":\"\\ud83d\\ude00\\ud83d <&> \xE2\x80\xA8\"}],\"a\":{\"b\":null,"
      "\"a\":true},\"\xFF\":\"\\u0001\"}";
  auto v1 = parse(in);
  ASSERT_TRUE(v1);
  // The first write normalises: keys are sorted, the lone surrogate and the FF byte become U+FFFD.
  // The second pass is therefore compared with w1, not with the input.
  std::string w1 = writeCompact(*v1);
  auto v2 = parse(w1);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v1, *v2);
  EXPECT_EQ(writeCompact(*v2), w1);
}

TEST(JsonWrite, LargeValuesWrittenInPlaceMatchTheBufferedForm) {
  // Texts with escapes, so the in-place writer's steps end inside escape runs too.
  std::string text;
  while (text.size() < (size_t{20} << 20)) text += "line <a> \"q\" \u00e9\t\n";
  const Value big(Object{{"messages", Value(Array{Value(text), Value::integer(7)})}});
  const Value small(Object{{"a", Value("b<c")}});
  const std::string bigWant = writeCompact(big);
  const std::string smallWant = writeCompact(small);
  // The values and wanted texts are held by reference, so they must outlive the table.
  struct Case {
    const char* name;
    const Value& v;
    const std::string& want;
    // Expected output size in bytes. It may be too small or far too large and must not change what
    // is written: 16 MiB is less than the big text alone, so that output has to outgrow it.
    size_t hint;
    std::string prefix;
  };
  const Case cases[] = {
      {"hint below the in-place size", big, bigWant, 1 << 20, ""},
      {"hint the body's size", big, bigWant, bigWant.size(), ""},
      {"output past the reserved hint", big, bigWant, size_t{16} << 20, ""},
      {"appended after earlier bytes", big, bigWant, bigWant.size(), "prefix:"},
      {"small value, large hint", small, smallWant, size_t{64} << 20, "x"},
  };
  for (const Case& c : cases) {
    std::string out = c.prefix;
    writeCompact(c.v, out, c.hint);
    // Compared inside EXPECT_TRUE so that a failure reports a length instead of printing many
    // megabytes.
    EXPECT_TRUE(out == c.prefix + c.want) << c.name << ": " << out.size() << " bytes";
  }
}

// The parts joined are the compact form, whatever the part size: cuts fall
// between characters, never inside an escape, a multi-byte character, U+2028 or
// a run of invalid bytes.
TEST(JsonWrite, PiecesJoinedAreTheCompactForm) {
  std::string mixed;
  // Each repeat holds plain text, short and six-byte escapes, characters of two, three and four
  // bytes, U+2028 and invalid bytes, so small pieces bring cuts close to all of them.
  while (mixed.size() < 5000)
    mixed += "a<\"\n\x01 \xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8 \xFF\xE2\x82 ";
  // 300 continuation bytes between two letters: stepping back from a cut to look for the start of
  // a character can find none for far longer than the 64-byte piece.
  std::string continuationRun(302, '\x80');
  continuationRun.front() = 'x';
  continuationRun.back() = 'y';
  const Value tree(Object{
      {"model", Value("m")},
      {"messages", Value(Array{Value(Object{{"content", Value(mixed)}, {"role", Value("user")}}),
                               Value::integer(7), Value(), Value(true)})},
      {std::string(200, 'k'), Value(continuationRun)}});
  struct Case {
    const char* name;
    Value v;
    // A target, not a hard maximum: with a piece of 1, a six-byte escape still has to arrive
    // whole.
    size_t piece;
  };
  const Case cases[] = {
      {"one byte", Value(mixed), 1},
      {"odd size, long string", Value(mixed), 7},
      {"a tree, long key and continuation run", tree, 64},
      {"a tree in one part", tree, size_t{1} << 20},
      {"scalars", Value(Array{Value::integer(1), Value(false), Value()}), 2},
  };
  for (const Case& c : cases) {
    std::string joined;
    size_t largest = 0;
    writeCompactPieces(c.v, c.piece, [&](std::string_view part) {
      // The part is copied into `joined` during the call; no view is kept afterwards.
      EXPECT_FALSE(part.empty()) << c.name;
      largest = std::max(largest, part.size());
      joined.append(part);
    });
    EXPECT_TRUE(joined == writeCompact(c.v)) << c.name;
    // Parts are cut near the size asked for, not held to the end.
    if (joined.size() > 2 * c.piece + 2048) {
      // Checked only when the output is well beyond the piece size plus slack. The one-part tree
      // and the scalars are too small for it, as they may rightly arrive in a single part.
      EXPECT_LT(largest, joined.size() / 2) << c.name;
    }
  }
}

// Long strings with escapes are decoded into their own string: the same text as
// through the scratch buffer, on both sides of the switch (1 MiB of literal).
TEST(JsonParse, LongEscapedStringsDecodeAlike) {
  const std::string unit = R"(line \"q\" \u00e9 \ud83d\ude00 \ud83d <\n\t)";
  // The expected text is this short decode repeated. That works because the lone high half is
  // followed by a blank inside the unit, so no surrogate pair can form across a joint.
  auto once = parse("\"" + unit + "\"");
  ASSERT_TRUE(once);
  // The unit is 43 bytes, so `below` is 1048576 / 45 - 1 = 23300 repeats, a literal of 1001900
  // bytes. Three times that is 3005700 bytes, past 1 MiB.
  const size_t below = (size_t{1} << 20) / (unit.size() + 2) - 1;
  for (size_t units : {below, below + 2, 3 * below}) {
    std::string lit, expect;
    for (size_t i = 0; i < units; ++i) {
      lit += unit;
      expect += once->str();
    }
    // Two long strings in one document, as array item and as member value, so the second is
    // decoded after the first and must not pick up anything from it.
    auto v = parse(R"({"a":[")" + lit + R"("],"b":")" + lit + "\"}");
    ASSERT_TRUE(v) << units;
    EXPECT_TRUE(v->find("a")->arr()[0].str() == expect) << units;
    EXPECT_TRUE(v->find("b")->str() == expect) << units;
  }
  // Without an escape, the long text is the input's bytes.
  const std::string plain(size_t{3} << 20, 'p');
  auto v = parse("\"" + plain + "\"");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->str() == plain);
}

}  // namespace
}  // namespace kevo::json
