/*
 * Copies a reply through unchanged while picking token counts out of its text with a regular
 * expression instead of a JSON parser. Incoming chunks are gathered into whole lines, each batch
 * of lines updates the running maxima, and the end of the reply turns these into one (prompt,
 * cached) pair for the meter and the optional callback.
 */
#include "kevoproxy/reply/cache_probe.h"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

namespace kevo::reply {
namespace {

// Latin-1 makes every byte a character, so text that is not valid UTF-8 can still be searched. The
// opening quote in the pattern keeps "input_tokens" from matching inside
// "cache_read_input_tokens".
const RE2& figuresPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(
        R"re("(input_tokens|cache_read_input_tokens|cache_creation_input_tokens|cached_tokens)"\s*:\s*(\d+))re",
        o);
  }();
  return re;
}

}  // namespace

void CacheFigures::scan(std::string_view lines) {
  // Each name in the pattern ends in this text, so most lines skip the regular expression.
  if (lines.find("_tokens\"") == std::string_view::npos) return;
  re2::StringPiece in(lines.data(), lines.size()), name, digits;
  while (RE2::FindAndConsume(&in, figuresPattern(), &name, &digits)) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number too large for int64_t is skipped and leaves the earlier maximum in place.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    const std::string_view n(name.data(), name.size());
    int64_t& into = n == "input_tokens"                  ? input
                    : n == "cache_read_input_tokens"     ? cacheRead
                    : n == "cache_creation_input_tokens" ? cacheCreation
                                                         : cached;
    into = std::max(into, v);
  }
}

// With input 10, cache read 90 and cache creation 5, Anthropic gives (105, 90). Counts still at -1
// are taken as 0 so that they do not lower the sum.
bool CacheFigures::pair(bool anthropic, int64_t& prompt, int64_t& cachedOut) const {
  if (input < 0) return false;
  if (anthropic) {
    const int64_t read = std::max<int64_t>(cacheRead, 0);
    prompt = input + read + std::max<int64_t>(cacheCreation, 0);
    cachedOut = read;
  } else {
    prompt = input;
    cachedOut = std::max<int64_t>(cached, 0);
  }
  return true;
}

cacheProbe::cacheProbe(std::string host, bool anthropic, Meter* tables)
    : host_(std::move(host)), anthropic_(anthropic), tables_(tables ? tables : &meter()) {}

void cacheProbe::write(std::string_view chunk, std::string& out) {
  out.append(chunk);
  // Only whole lines are scanned, each once; a usage object split across chunks
  // is read when its line is complete.
  const size_t nl = chunk.rfind('\n');
  if (nl == std::string_view::npos) {
    carry_.append(chunk);
    return;
  }
  carry_.append(chunk.substr(0, nl + 1));
  figures_.scan(carry_);
  carry_.assign(chunk.substr(nl + 1));
}

void cacheProbe::finish(std::string& out) {
  (void)out;
  // The last line may have come without a line feed, as in a plain JSON body, and is scanned here.
  figures_.scan(carry_);
  carry_.clear();
  int64_t prompt = 0, cached = 0;
  if (!figures_.pair(anthropic_, prompt, cached)) return;
  tables_->setCacheUsage(host_, prompt, cached);
  if (onFigures_) onFigures_(prompt, cached);
}

}  // namespace kevo::reply
