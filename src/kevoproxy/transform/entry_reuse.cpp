#include "kevoproxy/transform/entry_reuse.h"

#include <atomic>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"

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

std::optional<CutBody> cutBody(std::string_view body, json::ListSpans spans,
                               std::string_view listKey, const ForwardMemory* previous,
                               uint64_t reuseKey) {
  CutBody cut;
  const size_t n = spans.elements.size();
  cut.raw.reserve(n);
  for (const json::Span& e : spans.elements) cut.raw.push_back(rawEntryHash(e.of(body)));
  cut.known.resize(n);
  size_t k = 0;
  if (previous && previous->reuseKey == reuseKey) {
    for (; k < n; ++k) {
      auto it = previous->receivedByRaw.find(cut.raw[k]);
      if (it == previous->receivedByRaw.end()) break;
      cut.known[k] = it->second;
    }
  }
  // The body up to the list's '[' and from the first entry not taken (or the ']').
  // The known entries were whole values when first parsed and are separated by
  // commas, so the rest parses as the body would have.
  std::optional<json::Value> root;
  if (k == 0) {
    root = json::parse(body);
  } else {
    const size_t from = k < n ? spans.elements[k].begin : spans.close;
    std::string rest;
    rest.reserve(spans.open + 1 + body.size() - from + json::kParsePadding);
    rest.append(body.substr(0, spans.open + 1));
    rest.append(body.substr(from));
    root = json::parsePadded(rest);
  }
  if (!root || !root->isObject()) return std::nullopt;
  const json::Value* list = root->find(listKey);
  if (!list || !list->isArray() || list->arr().size() != n - k) return std::nullopt;
  cut.root = std::move(*root);
  cut.spans = std::move(spans);
  return cut;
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
