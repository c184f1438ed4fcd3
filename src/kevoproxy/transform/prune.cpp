#include "kevoproxy/transform/prune.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kevoproxy/digest/dispatch.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/util/utf8.h"

namespace kevo::transform {
namespace {

// Applied to lower-cased text, so no case folding is needed.
const RE2 kErrorPattern(
    R"re("error"\s*:\s*(?:[1-9t{[]|"[^"])|error:|traceback|exception:|exit (?:code|status)[: =]*[1-9]|exited with(?: code)?[: =]*[1-9])re");

// The first n bytes of s without a character cut at the end (and without any other
// invalid sequence).
std::string cleanHead(std::string_view s, size_t n) {
  return dropInvalidUTF8(s.substr(0, std::min(n, s.size())));
}
std::string cleanTail(std::string_view s, size_t n) {
  return dropInvalidUTF8(s.substr(s.size() - std::min(n, s.size())));
}

}  // namespace

std::string callKey(std::string_view name, std::string_view arguments) {
  std::string s;
  s.reserve(name.size() + 1 + arguments.size());
  s.append(name).push_back('\0');
  s.append(arguments);
  return s;
}

std::string dropInvalidUTF8(std::string_view s) {
  if (utf8::valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Find the longest valid prefix from i one character at a time.
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len && i + len <= s.size() && utf8::valid(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

bool looksErrish(std::string_view text) {
  const std::string_view window =
      text.substr(text.size() - std::min(text.size(), kErrishWindowBytes));
  char lower[kErrishWindowBytes];
  std::transform(window.begin(), window.end(), lower, [](char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  return RE2::PartialMatch(re2::StringPiece(lower, window.size()), kErrorPattern);
}

std::string prunedContent(std::string_view text, int64_t headTail, bool archive) {
  // The entry is written before the text is cut.
  const std::string id = archive ? store::archivePut(text) : std::string();
  return prunedMarker(text, headTail, id);
}

std::string prunedMarker(std::string_view text, int64_t headTail, std::string_view archiveId) {
  const std::string idText = archiveId.empty() ? std::string() : fmt::format(" id={}", archiveId);
  const size_t len = text.size();
  size_t k = headTail > 0 ? static_cast<size_t>(headTail) : 0;
  if (len / 2 < k) k = len / 2;  // len < 2k, without overflowing 2k
  return fmt::format(
      "[KEVO: tool output pruned, was {} chars{} \u2014 contents may be partial; re-read the file "
      "before writing or editing it]\n{}\n\u2026\n{}",
      len, idText, cleanHead(text, k), cleanTail(text, k));
}

OutputDecision pruneOutput(const OutputCase& c, const Settings& s) {
  OutputDecision d;
  if (c.duplicate) {
    d.text = std::string(kDuplicateMarker);
    d.tally.Deduped = 1;
    return d;
  }
  if (c.leaveMarked &&
      (c.text.empty() || c.text.find(digest::kMarkerPrefix) != std::string_view::npos))
    return d;

  std::string_view text = c.text;
  std::string digested;
  if (s.filterToolOutput && c.key) {
    const auto [tool, command] = digest::commandFromKey(*c.key);
    digested = digest::filterToolOutput(tool, command, text);
    if (digested != text) {
      if (s.pruneArchive) d.archive.emplace_back(text);
      d.tally.Filtered = 1;
      text = digested;
    } else {
      digested.clear();
    }
  }
  const bool wasDigested = d.tally.Filtered > 0;

  if (!wasDigested && text.size() > kErroredKeepBytes && (c.errorFlag || looksErrish(text))) {
    // The cut keeps no more than a head: the original goes to the archive so it is
    // not lost, as with the other cuts.
    if (s.pruneArchive) d.archive.emplace_back(text);
    std::string cut = cleanHead(text, kErroredKeepBytes);
    cut.append(kErroredMarker);
    d.text = std::move(cut);
    d.tally.Purged = 1;
    return d;
  }

  if (static_cast<int64_t>(text.size()) > s.maxToolChars) {
    std::string id;
    if (s.pruneArchive) {
      id = store::archiveId(text);
      d.archive.emplace_back(text);
    }
    d.text = prunedMarker(text, s.headTail, id);
    d.tally.Pruned = 1;
    return d;
  }

  if (wasDigested) d.text = std::move(digested);
  return d;
}

size_t staleEnd(size_t n, int64_t keepRecent, std::optional<size_t> lastUser) {
  // Messages [0, n - keepRecent - 1) have more than keepRecent after them.
  const int64_t byAge = static_cast<int64_t>(n) - std::max<int64_t>(keepRecent, 0) - 1;
  if (byAge <= 0) return 0;
  size_t end = static_cast<size_t>(byAge);
  if (lastUser) end = std::min(end, *lastUser + 1);
  return end;
}

size_t runKeepStart(size_t runStart, size_t n, int64_t keepTokens,
                    const std::function<int64_t(size_t)>& tokensOf,
                    const std::function<bool(size_t)>& startsGroup) {
  if (keepTokens <= 0 || runStart >= n) return runStart;
  size_t b = n;
  int64_t kept = 0;
  while (b > runStart && kept < keepTokens) kept += tokensOf(--b);
  // A call and its results stay together: the cut moves back to the call.
  while (b > runStart && !startsGroup(b)) --b;
  return b;
}

}  // namespace kevo::transform
