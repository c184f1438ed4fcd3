#include "kevoproxy/transform/entry_reuse.h"

#include <atomic>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/memo.h"

namespace kevo::transform {
namespace {

std::atomic<bool> reuseOn{true};

}  // namespace

void setEntryReuseEnabled(bool on) {
  reuseOn.store(on, std::memory_order_relaxed);
}

bool entryReuseEnabled() {
  return reuseOn.load(std::memory_order_relaxed);
}

namespace {

// The rest of a body, kept between requests so that its pages stay mapped.
std::string& restBuffer() {
  thread_local std::string rest;
  return rest;
}

// A rest buffer grown beyond this is released after use.
constexpr size_t kKeepRest = size_t{16} << 20;

}  // namespace

std::optional<CutBody> cutBody(std::string_view body, json::ListSpans spans,
                               std::string_view listKey, const ForwardMemory* previous,
                               uint64_t reuseKey) {
  CutBody cut;
  const size_t n = spans.elements.size();
  cut.raw.reserve(n);
  for (const json::Span& e : spans.elements) cut.raw.push_back(rawEntryHash(e.of(body)));
  cut.known.resize(n);
  size_t known = 0;
  if (previous && previous->reuseKey == reuseKey) {
    for (size_t j = 0; j < n; ++j) {
      auto it = previous->receivedByRaw.find(cut.raw[j]);
      if (it == previous->receivedByRaw.end()) continue;
      cut.known[j] = it->second;
      ++known;
    }
  }
  // The body with the known entries left out of its list: each was a whole value
  // when first parsed, so the others, joined by commas, parse as they would have in
  // the whole body.
  std::optional<json::Value> root;
  if (known == 0) {
    root = json::parse(body);
  } else {
    std::string& rest = restBuffer();
    rest.clear();
    rest.reserve(body.size() + json::kParsePadding);
    rest.append(body.substr(0, spans.open + 1));
    bool first = true;
    for (size_t j = 0; j < n; ++j) {
      if (cut.known[j]) continue;
      if (!first) rest.push_back(',');
      first = false;
      rest.append(spans.elements[j].of(body));
    }
    rest.append(body.substr(spans.close));
    root = json::parsePadded(rest);
    if (rest.capacity() > kKeepRest) std::string().swap(rest);
  }
  if (!root || !root->isObject()) return std::nullopt;
  const json::Value* list = root->find(listKey);
  if (!list || !list->isArray() || list->arr().size() != n - known) return std::nullopt;
  cut.root = std::move(*root);
  cut.spans = std::move(spans);
  return cut;
}

bool viewOf(CutBody& cut, json::Array& parsed, size_t (*drop)(json::Array&), HistoryView& view,
            std::vector<size_t>& sizeAsReceived, size_t& notices) {
  const size_t n = cut.known.size();
  sizeAsReceived.assign(n, 0);
  for (size_t j = 0, p = 0; j < n; ++j)
    sizeAsReceived[j] = cut.known[j] ? cut.known[j]->sizeAsReceived
                                     : json::compactSize(parsed[p++], memoStringSize);
  const size_t count = parsed.size();
  notices = drop(parsed);
  if (parsed.size() != count) return false;
  view.known = cut.known;
  view.entries.resize(n);
  for (size_t j = 0, p = 0; j < n; ++j)
    view.entries[j] =
        view.known[j] ? const_cast<json::Value*>(&view.known[j]->masked) : &parsed[p++];
  view.keepMasked = notices == 0;
  return true;
}

std::optional<json::Array> leadingEntries(std::string_view body, const json::ListSpans& spans) {
  json::Array head;
  for (size_t i = 0, others = 0; i < spans.elements.size() && others < 2; ++i) {
    std::optional<json::Value> e = json::parse(spans.elements[i].of(body));
    if (!e) return std::nullopt;
    const json::Value* role = e->isObject() ? e->find("role") : nullptr;
    if (!role || role->strOr() != "system") ++others;
    head.push_back(std::move(*e));
  }
  return head;
}

std::vector<const std::string*> keptBytes(const HistoryView& view) {
  std::vector<const std::string*> out(view.entries.size());
  for (size_t j = 0; j < out.size(); ++j) {
    if (view.sent[j].sent == Sent::remembered)
      out[j] = &view.sent[j].remembered->bytes;
    else if (view.sent[j].sent == Sent::asReceived && view.known[j])
      out[j] = &view.known[j]->bytes;
  }
  return out;
}

void writeWithEntries(const json::Value& root, std::string_view listKey,
                      const std::vector<const json::Value*>& entries,
                      const std::vector<const std::string*>& bytes, std::string& out,
                      std::vector<json::Span>& entryAt) {
  const json::Object& members = root.obj();
  entryAt.assign(entries.size(), {});
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::writeString(members[i].first, out);
    out.push_back(':');
    if (members[i].first != listKey) {
      json::writeCompact(members[i].second, out);
      continue;
    }
    out.push_back('[');
    for (size_t j = 0; j < entries.size(); ++j) {
      if (j > 0) out.push_back(',');
      const size_t begin = out.size();
      if (bytes[j])
        out.append(*bytes[j]);
      else
        json::writeCompact(*entries[j], out);
      entryAt[j] = {begin, out.size()};
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace kevo::transform
