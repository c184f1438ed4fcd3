/*
 * Edits a parsed chat request in place, step by step as the settings allow. shapeRequest adds a
 * terse directive, a low effort, an output cap and a cache key, then slims and filters the tool
 * list. The steps that edit report whether they changed something, and shapeRequest merges these
 * results into its own. Effort and cap apply only while a tool result is among the latest
 * messages. Slimming must keep each function's name, because the filter that runs after it matches
 * tools by name against earlier calls.
 */
#include "kevoproxy/transform/shape.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "kevoproxy/transform/fingerprint.h"
#include "kevoproxy/transform/prune.h"

namespace kevo::transform {
namespace {

constexpr std::array<std::string_view, 4> kKeptFunctionMembers = {"name", "description",
                                                                  "parameters", "strict"};
constexpr std::array<std::string_view, 9> kSchemaNoise = {"examples",   "example",   "default",
                                                          "title",      "$schema",   "$id",
                                                          "deprecated", "x-oaiMeta", "x-apifox"};
// The keys inside these objects are names chosen by the schema's author, not schema keywords, so
// cleanSchema must not compare them with kSchemaNoise.
constexpr std::array<std::string_view, 4> kSchemaContainers = {"properties", "patternProperties",
                                                               "$defs", "definitions"};
// Tools that change files keep their full descriptions: their wording is the contract.
constexpr std::array<std::string_view, 5> kWriteTools = {"write", "edit", "patch", "multitool",
                                                         "apply_patch"};
// Lower case and without the final period, the form in which skipAbbrev compares the word before
// ". ".
constexpr std::array<std::string_view, 13> kAbbreviations = {
    "e.g", "i.e", "etc", "vs", "cf", "approx", "fig", "dr", "mr", "ms", "inc", "ltd", "jr"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::string_view strOf(const json::Value* v) {
  return v ? v->strOr() : std::string_view();
}

bool nonEmptyText(const json::Value* v) {
  return v && v->isString() && !v->str().empty();
}

// A request in which one of the last keepRecent + 1 messages is a tool result.
bool toolResume(const json::Array& messages, int64_t keepRecent) {
  // A negative keepRecent counts as 0, so at least the last message is looked at; with keepRecent
  // 2 it is the last three.
  const int64_t look = std::max<int64_t>(keepRecent, 0) + 1;
  int64_t seen = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && seen < look; ++it, ++seen)
    if (it->isObject() && strOf(it->find("role")) == "tool") return true;
  return false;
}

// True only when the first message is a system message whose content is one string without the
// guard text. A content list does not qualify, so the caller can append to the string directly.
bool terse(const json::Array& messages) {
  if (messages.empty() || !messages[0].isObject()) return false;
  const json::Value& first = messages[0];
  if (strOf(first.find("role")) != "system") return false;
  const json::Value* c = first.find("content");
  return c && c->isString() && c->str().find(kTerseGuard) == std::string::npos;
}

// A non-empty effort from the client wins; a missing, null or empty one becomes "low".
bool routeEffort(json::Value& body) {
  if (nonEmptyText(body.find("reasoning_effort"))) return false;
  body.set("reasoning_effort", json::Value("low"));
  return true;
}

bool capOutput(json::Value& body, int64_t cap) {
  // A client on the newer member name gets that one capped: sending both members
  // is rejected by servers that know the newer one.
  if (json::Value* mct = body.find("max_completion_tokens")) {
    // Null counts as unset. A value that does not read as an integer, or is within the cap, stays
    // as it is.
    if (mct->isNull() || (mct->asInt() && *mct->asInt() > cap)) {
      *mct = json::Value::integer(cap);
      return true;
    }
    return false;
  }
  const json::Value* mt = body.find("max_tokens");
  // Unlike the newer member, a max_tokens the client has set is kept whatever its size; the cap
  // only fills a gap.
  if (mt && !mt->isNull()) return false;
  body.set("max_tokens", json::Value::integer(cap));
  return true;
}

// The function name a "tool_choice" forces, empty when none.
std::string_view forcedTool(const json::Value& body) {
  const json::Value* choice = body.find("tool_choice");
  if (!choice || !choice->isObject()) return {};
  // The name may sit under "function" or directly in the choice; the nested one is tried first. A
  // plain text choice was already answered with empty above.
  if (const json::Value* fn = choice->find("function"); fn && fn->isObject())
    if (std::string_view n = strOf(fn->find("name")); !n.empty()) return n;
  return strOf(choice->find("name"));
}

// Stores a view, not a copy, so the JSON string must stay in place while the set is in use. Empty
// names stay out, which keeps nameless tools from matching in filterToolList.
void addName(std::unordered_set<std::string_view>& names, const json::Value* v) {
  if (nonEmptyText(v)) names.insert(v->str());
}

}  // namespace

bool shapeRequest(json::Value& body, const Settings& s) {
  if (!body.isObject()) return false;
  // Setting a member moves the body's members: the list is looked up afresh each time.
  static const json::Array kNone;
  auto messages = [&body]() -> const json::Array& {
    const json::Value* m = body.find("messages");
    return m && m->isArray() ? m->arr() : kNone;
  };
  bool changed = false;
  if (s.terse && terse(messages())) {
    // The lookups need no checks, since terse() has just found every member on this path.
    json::Value* c = body.find("messages")->arr()[0].find("content");
    c->str().append(kTerseDirective);
    changed = true;
  }
  const bool resume = toolResume(messages(), s.keepRecent);
  if (s.effortRouting && resume) changed |= routeEffort(body);
  if (s.maxOutputTokens > 0 && resume) changed |= capOutput(body, s.maxOutputTokens);
  if (s.promptCacheKey && !messages().empty() && !nonEmptyText(body.find("prompt_cache_key"))) {
    // Computed after the terse directive went in, so the key covers the system text including it.
    std::string key = fingerprint(messages());
    body.set("prompt_cache_key", json::Value(std::move(key)));
    changed = true;
  }
  if (s.slimTools || s.slimDescriptions) {
    if (json::Value* tools = body.find("tools"); tools && tools->isArray())
      changed |= slimToolList(*tools, s.slimTools, s.slimDescriptions);
  }
  if (s.toolFilter) changed |= filterToolList(body, messages());
  return changed;
}

bool slimToolList(json::Value& tools, bool slim, bool describe) {
  if (!tools.isArray()) return false;
  bool changed = false;
  for (json::Value& tool : tools.arr()) {
    if (!tool.isObject() || strOf(tool.find("type")) != "function") continue;
    json::Value* fn = tool.find("function");
    if (!fn || !fn->isObject()) continue;
    if (slim) {
      json::Object& members = fn->obj();
      const size_t before = members.size();
      // Erasing moves the remaining members, so "parameters" and "description" are looked up only
      // afterwards.
      std::erase_if(members,
                    [](const json::Member& m) { return !in(kKeptFunctionMembers, m.first); });
      changed |= members.size() != before;
      if (json::Value* params = fn->find("parameters")) changed |= cleanSchema(*params);
    }
    // Write tools skip only this step; their extra members and schema noise are still removed
    // above.
    if (describe && !in(kWriteTools, strOf(fn->find("name")))) {
      json::Value* d = fn->find("description");
      if (nonEmptyText(d)) {
        std::string shorter = shrinkDesc(d->str());
        if (shorter != d->str()) {
          *d = json::Value(std::move(shorter));
          changed = true;
        }
      }
    }
  }
  return changed;
}

// Removes noise keywords from a schema and the objects nested in it. Arrays are not entered, so
// schemas listed under "anyOf", for example, stay as they are.
bool cleanSchema(json::Value& v) {
  if (!v.isObject()) return false;
  json::Object& members = v.obj();
  const size_t before = members.size();
  std::erase_if(members, [](const json::Member& m) { return in(kSchemaNoise, m.first); });
  bool changed = members.size() != before;
  for (auto& [key, value] : members) {
    if (in(kSchemaContainers, key) && value.isObject()) {
      // Only the values are cleaned: in {"title": "T", "properties": {"title": {"default": "x"}}}
      // the outer title and the default go, while the property named title stays.
      for (auto& [name, sub] : value.obj()) changed |= cleanSchema(sub);
    } else {
      changed |= cleanSchema(value);
    }
  }
  return changed;
}

std::string shrinkDesc(std::string_view d) {
  // Short texts and those with a code fence come back unchanged, which slimToolList sees as no
  // change.
  if (d.size() <= kDescriptionLimit || d.find("```") != std::string_view::npos)
    return std::string(d);
  const size_t i = d.find(". ");
  // A first sentence end before byte 15 is not accepted as a summary; the text is then cut at the
  // limit instead.
  if (i != std::string_view::npos && i >= 15) {
    const long e = skipAbbrev(d, i);
    if (e != -1 && static_cast<size_t>(e) < kDescriptionLimit)
      return std::string(d.substr(0, static_cast<size_t>(e) + 1));
  }
  // The limit counts bytes, so the cut can split a multi-byte character; dropInvalidUTF8 runs
  // before the ellipsis is added for that reason. The ellipsis comes on top of the limit.
  return dropInvalidUTF8(d.substr(0, kDescriptionLimit)) + " \u2026";
}

// Returns the position of the first period from i on that does not follow a known abbreviation, or
// -1. In "Reads a file, e.g. a log. Then" i starts at 17, the word "e.g" is skipped, and 24, after
// "log", is returned.
long skipAbbrev(std::string_view d, size_t i) {
  for (;;) {
    const size_t ws = i == 0 ? std::string_view::npos : d.find_last_of(" \n\t", i - 1);
    const size_t start = ws == std::string_view::npos ? 0 : ws + 1;
    std::string_view w = d.substr(start, i - start);
    // Opening brackets and quotes are stripped so that "(e.g" is still recognised.
    while (!w.empty() && std::string_view("([{'\"").find(w.front()) != std::string_view::npos)
      w.remove_prefix(1);
    std::string lower(w);
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (!in(kAbbreviations, lower)) return static_cast<long>(i);
    const size_t next = d.find(". ", i + 2);
    if (next == std::string_view::npos) return -1;
    i = next;
  }
}

// Keeps the first kAlwaysKeptTools tools by position, and later ones only if an assistant message
// used them or the request forces them. With no calls in the history, the rest are dropped.
bool filterToolList(json::Value& body, const json::Array& messages) {
  json::Value* tools = body.find("tools");
  if (!tools || !tools->isArray() || tools->arr().size() <= kAlwaysKeptTools) return false;
  // The views point into the messages and "tool_choice", neither of which changes while the tool
  // list is rebuilt.
  std::unordered_set<std::string_view> used;
  for (const json::Value& m : messages) {
    if (!m.isObject() || strOf(m.find("role")) != "assistant") continue;
    if (const json::Value* calls = m.find("tool_calls"); calls && calls->isArray())
      for (const json::Value& c : calls->arr()) {
        if (!c.isObject()) continue;
        addName(used, c.find("name"));
        if (const json::Value* fn = c.find("function"); fn && fn->isObject())
          addName(used, fn->find("name"));
      }
    if (const json::Value* content = m.find("content"); content && content->isArray())
      for (const json::Value& part : content->arr())
        if (part.isObject()) addName(used, part.find("name"));
  }
  // A forced tool must stay: the request names it.
  if (const std::string_view forced = forcedTool(body); !forced.empty()) used.insert(forced);

  json::Array& list = tools->arr();
  auto keep = [&](const json::Value& t) {
    if (!t.isObject()) return false;
    if (used.count(strOf(t.find("name")))) return true;
    const json::Value* fn = t.find("function");
    return fn && fn->isObject() && used.count(strOf(fn->find("name"))) > 0;
  };
  json::Array kept;
  kept.reserve(list.size());
  // keep() reads the element before it is moved out, and the order of the remaining tools is
  // preserved.
  for (size_t i = 0; i < list.size(); ++i)
    if (i < kAlwaysKeptTools || keep(list[i])) kept.push_back(std::move(list[i]));
  // The elements of list are moved-from by now, so kept must be put back even when no tool was
  // dropped.
  if (kept.size() == list.size()) {
    list = std::move(kept);  // every element was moved over in order
    return false;
  }
  list = std::move(kept);
  return true;
}

}  // namespace kevo::transform
