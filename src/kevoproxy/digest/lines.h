#pragma once
// Line handling shared by the digests. Lengths and positions are bytes of UTF-8.

#include <string>
#include <string_view>

namespace kevo::digest {

// Without surrounding white space: ASCII blanks and the Unicode space characters
// (no-break space and the like) that tools put into their layouts.
std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);

// Calls f(line) for every piece of `text` split on '\n'; a text ending in '\n'
// yields a final empty piece, as a plain split does.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// The line without the carriage returns that end it: with CRLF line endings the
// CR belongs to the line ending, not to the line.
std::string_view withoutLineEnd(std::string_view line);

// What a terminal shows of the line: its line-ending carriage returns removed,
// then, when a carriage return is left inside, only what follows the last one
// (a progress line redrawn in place keeps its final state).
std::string_view shownPart(std::string_view line);

// ASCII lower case; commands and tool names are matched against ASCII words.
std::string lowerASCII(std::string_view s);

}  // namespace kevo::digest
