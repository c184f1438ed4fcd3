/*
 * Trims and cuts lines without copying: apart from lowerASCII, the functions shared with the
 * digests return views into their argument, so the underlying text must outlive the result.
 * Trimming handles ASCII bytes directly and consults the multi-byte checks only for bytes from
 * 0x80 up.
 */
#include "kevoproxy/digest/lines.h"
#include "kevoproxy/util/ascii.h"

namespace kevo::digest {
namespace {

bool asciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Byte length of the Unicode space character that starts s, or 0.
size_t unicodeSpaceAtStart(std::string_view s) {
  // U+0085 and U+00A0, the two-byte cases.
  if (s.size() >= 2 && s[0] == '\xC2' && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  if (s.size() < 3) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  // For example, E2 80 89 (U+2009) is a space, while E2 80 8B (U+200B) is past the range and
  // stays.
  if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) &&
      b2 >= 0x80)
    return 3;                                            // U+2000..200A, 2028, 2029, 202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the Unicode space character that ends s, or 0.
size_t unicodeSpaceAtEnd(std::string_view s) {
  // The result must equal the length of the suffix tested, so that the character found reaches the
  // very end of s and not just the start of the suffix.
  if (s.size() >= 2 && unicodeSpaceAtStart(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && unicodeSpaceAtStart(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

// Loops because ASCII and Unicode spaces may alternate; a byte sequence that is no known space,
// invalid UTF-8 included, ends the trimming.
std::string_view trimLeftSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    if (asciiSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (static_cast<unsigned char>(s.front()) < 0x80) {
      return s;
    } else if (const size_t n = unicodeSpaceAtStart(s)) {
      s.remove_prefix(n);
    } else {
      return s;
    }
  }
}

std::string_view trimRightSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    if (asciiSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (static_cast<unsigned char>(s.back()) < 0x80) {
      return s;
    } else if (const size_t n = unicodeSpaceAtEnd(s)) {
      s.remove_suffix(n);
    } else {
      return s;
    }
  }
}

std::string_view trimSpace(std::string_view s) {
  return trimRightSpace(trimLeftSpace(s));
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view shownPart(std::string_view line) {
  // The ending must go first, or the search below would find that final CR and return an empty
  // view. "10%\r50%\r" becomes "10%\r50%" here and "50%" after the cut.
  line = withoutLineEnd(line);
  const size_t cr = line.rfind('\r');
  return cr == std::string_view::npos ? line : line.substr(cr + 1);
}

std::string lowerASCII(std::string_view s) {
  return ascii::lowered(s);
}

}  // namespace kevo::digest
