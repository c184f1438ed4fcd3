#include "kevoproxy/transform/own_notice.h"

#include <algorithm>
#include <string>

namespace kevo::transform {
namespace {

// A notice is one line of a few hundred bytes; a longer bracket is something else.
constexpr size_t kMaxNoticeBytes = 600;
constexpr std::string_view kFilteredTail = " tool outputs zaft-filtered";

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

// The length of the notice that starts s (its bracket, holding the bar's own,
// and the optional " + N tool outputs zaft-filtered"); 0 when s starts with none.
size_t noticeLength(std::string_view s) {
  if (!s.starts_with(kOwnNoticeStart)) return 0;
  size_t end = 0;
  int depth = 0;
  for (size_t i = 0; i < std::min(s.size(), kMaxNoticeBytes); ++i) {
    if (s[i] == '[') ++depth;
    if (s[i] == ']' && --depth == 0) {
      end = i + 1;
      break;
    }
  }
  if (end == 0) return 0;
  std::string_view rest = s.substr(end);
  if (rest.starts_with(" + ")) {
    std::string_view n = rest.substr(3);
    size_t digits = 0;
    while (digits < n.size() && n[digits] >= '0' && n[digits] <= '9') ++digits;
    if (digits > 0 && n.substr(digits).starts_with(kFilteredTail))
      end += 3 + digits + kFilteredTail.size();
  }
  return end;
}

// Takes the notices out of a string member; true when it changed.
bool stripText(json::Value& v) {
  if (!v.isString()) return false;
  const std::string_view rest = withoutOwnNotices(v.str());
  if (rest.size() == v.str().size()) return false;
  v.str() = std::string(rest);
  return true;
}

bool emptyText(const json::Value& v) {
  return v.isString() && v.str().empty();
}

// Strips the "text" of each part; removes the parts left empty.
size_t stripParts(json::Array& parts) {
  size_t changed = 0;
  std::erase_if(parts, [&](json::Value& part) {
    json::Value* text = part.isObject() ? part.find("text") : nullptr;
    if (!text || !stripText(*text)) return false;
    ++changed;
    return text->str().empty();
  });
  return changed;
}

bool isAssistant(const json::Value& m) {
  const json::Value* role = m.isObject() ? m.find("role") : nullptr;
  return role && role->strOr() == "assistant";
}

std::string_view typeOf(const json::Value& v) {
  const json::Value* t = v.find("type");
  return t ? t->strOr() : std::string_view{};
}

// A message's "content", string or parts: the notices taken out; `emptied` tells
// whether nothing is left of it.
size_t stripContent(json::Value& m, bool& emptied) {
  emptied = false;
  json::Value* content = m.find("content");
  if (!content) return 0;
  if (content->isString()) {
    if (!stripText(*content)) return 0;
    emptied = content->str().empty();
    return 1;
  }
  if (!content->isArray()) return 0;
  const size_t changed = stripParts(content->arr());
  emptied = changed > 0 && content->arr().empty();
  return changed;
}

}  // namespace

std::string_view withoutOwnNotices(std::string_view text) {
  std::string_view rest = skipBlanks(text);
  bool found = false;
  while (const size_t n = noticeLength(rest)) {
    rest = skipBlanks(rest.substr(n));
    found = true;
  }
  return found ? rest : text;
}

size_t dropOwnNoticesChat(json::Array& messages) {
  size_t changed = 0;
  std::erase_if(messages, [&](json::Value& m) {
    if (!isAssistant(m)) return false;
    for (std::string_view key : {"reasoning_content", "reasoning"}) {
      json::Value* r = m.find(key);
      if (!r || !stripText(*r)) continue;
      ++changed;
      if (emptyText(*r)) m.erase(key);
    }
    bool emptied = false;
    changed += stripContent(m, emptied);
    if (!emptied) return false;
    const json::Value* calls = m.find("tool_calls");
    if (!calls || !calls->isArray() || calls->arr().empty()) return true;
    m.set("content", json::Value(nullptr));
    return false;
  });
  return changed;
}

size_t dropOwnNoticesAnthropic(json::Array& messages) {
  size_t changed = 0;
  std::erase_if(messages, [&](json::Value& m) {
    if (!isAssistant(m)) return false;
    json::Value* content = m.find("content");
    if (!content) return false;
    if (content->isString()) {
      if (!stripText(*content)) return false;
      ++changed;
      return content->str().empty();
    }
    if (!content->isArray()) return false;
    // Text blocks only: a thinking block's signature covers its text.
    size_t here = 0;
    std::erase_if(content->arr(), [&](json::Value& b) {
      if (!b.isObject() || typeOf(b) != "text") return false;
      json::Value* text = b.find("text");
      if (!text || !stripText(*text)) return false;
      ++here;
      return text->str().empty();
    });
    changed += here;
    return here > 0 && content->arr().empty();
  });
  return changed;
}

size_t dropOwnNoticesResponses(json::Array& input) {
  size_t changed = 0;
  std::erase_if(input, [&](json::Value& item) {
    if (!item.isObject()) return false;
    const std::string_view type = typeOf(item);
    if (type == "reasoning") {
      // Its summary and text parts may go; the item (and its encrypted content) stays.
      for (std::string_view key : {"summary", "content"})
        if (json::Value* parts = item.find(key); parts && parts->isArray())
          changed += stripParts(parts->arr());
      return false;
    }
    if ((!type.empty() && type != "message") || !isAssistant(item)) return false;
    bool emptied = false;
    changed += stripContent(item, emptied);
    return emptied;
  });
  return changed;
}

}  // namespace kevo::transform
