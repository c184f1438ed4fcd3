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

size_t sentSize(const HistoryView& view, size_t j) {
  switch (view.sent[j].sent) {
    case Sent::remembered:
      return view.sent[j].remembered->bytes.size();
    case Sent::asReceived:
      if (view.known[j]) return view.known[j]->bytes.size();
      [[fallthrough]];
    case Sent::rewritten:
      break;
  }
  return json::compactSize(*view.entries[j]);
}

void writeWithEntries(const json::Value& root, std::string_view listKey, const HistoryView& view,
                      std::string& out, std::vector<json::Span>& entryAt) {
  const json::Object& members = root.obj();
  entryAt.assign(view.entries.size(), {});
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
    for (size_t j = 0; j < view.entries.size(); ++j) {
      if (j > 0) out.push_back(',');
      const size_t begin = out.size();
      const EntryOutcome& sent = view.sent[j];
      if (sent.sent == Sent::remembered)
        out.append(sent.remembered->bytes);
      else if (sent.sent == Sent::asReceived && view.known[j])
        out.append(view.known[j]->bytes);
      else
        json::writeCompact(*view.entries[j], out);
      entryAt[j] = {begin, out.size()};
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace kevo::transform
