#include "kevoproxy/json/spans.h"

#include <cstring>

namespace kevo::json {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool isBlank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// s[i] is a string's opening quote: the index after its closing one, or kNone. A
// quote counts as closing when an even number of backslashes precede it.
size_t skipString(std::string_view s, size_t i) {
  ++i;
  while (true) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) return kNone;
    const size_t j = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t k = j;
    while (k > i && s[k - 1] == '\\') --k;
    if (((j - k) & 1) == 0) return j + 1;
    i = j + 1;
  }
}

// s[i] starts a value: the index after it, or kNone. Containers are stepped over by
// counting brackets outside strings; a scalar runs to the next delimiter.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kNone;
  const char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c != '{' && c != '[') {
    const size_t start = i;
    while (i < s.size() && !isBlank(s[i]) && std::strchr(",:[]{}\"", s[i]) == nullptr) ++i;
    return i == start ? kNone : i;
  }
  size_t depth = 0;
  while (i < s.size()) {
    const char d = s[i];
    if (d == '"') {
      i = skipString(s, i);
      if (i == kNone) return kNone;
      continue;
    }
    if (d == '{' || d == '[') {
      ++depth;
    } else if (d == '}' || d == ']') {
      if (depth == 0) return kNone;
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return kNone;
}

// The elements of the list whose '[' is at s[i]; false when it does not close.
bool scanList(std::string_view s, size_t i, ListSpans& out) {
  out.open = i;
  i = skipBlanks(s, i + 1);
  if (i < s.size() && s[i] == ']') {
    out.close = i;
    return true;
  }
  while (true) {
    const size_t end = skipValue(s, i);
    if (end == kNone) return false;
    out.elements.push_back({i, end});
    i = skipBlanks(s, end);
    if (i >= s.size()) return false;
    if (s[i] == ']') {
      out.close = i;
      return true;
    }
    if (s[i] != ',') return false;
    i = skipBlanks(s, i + 1);
  }
}

}  // namespace

std::optional<ListSpans> findListSpans(std::string_view text, std::string_view list,
                                       const std::vector<std::string_view>& others) {
  ListSpans out;
  out.members.resize(others.size());
  bool found = false;
  size_t i = skipBlanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skipBlanks(text, i + 1);
  if (i < text.size() && text[i] == '}') return std::nullopt;
  while (true) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const size_t keyEnd = skipString(text, i);
    if (keyEnd == kNone) return std::nullopt;
    const std::string_view key = text.substr(i + 1, keyEnd - i - 2);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    i = skipBlanks(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skipBlanks(text, i + 1);
    if (key == list) {
      if (found || i >= text.size() || text[i] != '[' || !scanList(text, i, out))
        return std::nullopt;
      found = true;
      i = out.close + 1;
    } else {
      const size_t end = skipValue(text, i);
      if (end == kNone) return std::nullopt;
      for (size_t k = 0; k < others.size(); ++k)
        if (key == others[k]) out.members[k] = {i, end};
      i = end;
    }
    i = skipBlanks(text, i);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') break;
    if (text[i] != ',') return std::nullopt;
    i = skipBlanks(text, i + 1);
  }
  if (!found) return std::nullopt;
  return out;
}

}  // namespace kevo::json
