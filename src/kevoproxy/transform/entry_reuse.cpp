/*
 * Lets a request reuse the messages that earlier requests of its conversation already had parsed.
 * cutBody finds known entries by the hash of their raw bytes and parses only the rest; viewOf
 * lines lent and parsed entries up in their received order for the walk. markKept and keptEntry
 * decide on and build the records for later requests, and writeWithEntries puts stored bytes back
 * into the output. Lent entries are shared with the memory, so they are read but not changed in
 * place.
 */
#include "kevoproxy/transform/entry_reuse.h"

#include <algorithm>
#include <atomic>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/memo.h"

namespace kevo::transform {
namespace {

std::atomic<bool> reuseOn{true};

}  // namespace

void setEntryReuseEnabled(bool on) {
  // Relaxed order is enough, since the flag publishes no other data.
  reuseOn.store(on, std::memory_order_relaxed);
}

bool entryReuseEnabled() {
  return reuseOn.load(std::memory_order_relaxed);
}

namespace {

// The rest of a body, kept between requests so that its pages stay mapped.
std::string& restBuffer() {
  // One buffer per thread, so requests on different threads never share it; the next cut on this
  // thread overwrites it.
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
  // Hashed as received, before parsing. Identical entries in one list find the same record.
  for (const json::Span& e : spans.elements) cut.raw.push_back(rawEntryHash(e.of(body)));
  cut.known.resize(n);
  size_t known = 0;
  // A memory kept under another key is ignored, and every entry is parsed anew.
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
    // The copy runs through the opening bracket and resumes at the closing one. With A known,
    // {"messages":[A,B,C]} becomes {"messages":[B,C]}; with all three known the list is empty.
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
  // viewOf steps through the parsed list without a bounds check, so it must hold exactly the
  // entries that were not known.
  if (!list || !list->isArray() || list->arr().size() != n - known) return std::nullopt;
  cut.root = std::move(*root);
  cut.spans = std::move(spans);
  return cut;
}

void viewOf(CutBody& cut, json::Array& parsed, size_t (*drop)(json::Array&), CutView& out) {
  HistoryView& view = out.view;
  const size_t n = cut.known.size();
  view.entries.reserve(n);
  view.known.reserve(n);
  view.keepMasked.reserve(n);
  out.raw.reserve(n);
  out.sizeAsReceived.reserve(n);
  json::Array one(1);
  // j runs over the received entries, p only over the parsed ones, which hold no slot for a known
  // entry.
  for (size_t j = 0, p = 0; j < n; ++j) {
    const std::shared_ptr<const ReceivedEntry>& known = cut.known[j];
    size_t size;
    json::Value* e;
    size_t here = 0;
    if (known) {
      size = known->sizeAsReceived;
      // The view takes non-const pointers, but this tree belongs to the memory: writing through
      // the pointer or moving from it would corrupt the record for later requests.
      e = const_cast<json::Value*>(&known->masked);
    } else {
      e = &parsed[p++];
      // Measured before the notice is taken out, so the size as received includes it.
      size = json::compactSize(*e, memoStringSize);
      // Entry by entry, so that one a notice came out of is never kept.
      one.resize(1);
      one[0] = std::move(*e);
      here = drop(one);
      out.notices += here;
      out.bytesBefore += size;
      if (one.empty()) continue;  // nothing but our notice: it goes
      *e = std::move(one[0]);
    }
    if (known) out.bytesBefore += size;
    view.entries.push_back(e);
    view.known.push_back(known);
    // A known entry has its record already. One that lost a notice no longer matches its raw
    // bytes, so a record under that hash would be wrong.
    view.keepMasked.push_back(!known && here == 0);
    // Pushed only for entries that remain, so these lists share the view's indexes and may be
    // shorter than the cut's.
    out.raw.push_back(cut.raw[j]);
    out.sizeAsReceived.push_back(size);
  }
}

// An entry earns a record only when the previous request carried it too. Where each request's next
// becomes the following one's previous, A, B leaves just hashes, A, B, C then keeps A and B, and a
// third request takes those two without parsing them.
void markKept(const CutBody& cut, const ForwardMemory* previous, uint64_t reuseKey, CutView& cv,
              ForwardMemory& next) {
  next.reuseKey = reuseKey;
  next.rawReceived = cut.raw;
  // The binary search below needs this order when the list serves as previous, so both must use
  // rawOrder.
  std::sort(next.rawReceived.begin(), next.rawReceived.end(), rawOrder);
  const bool same = previous && previous->reuseKey == reuseKey;
  for (size_t j = 0; j < cv.raw.size(); ++j)
    cv.view.keepMasked[j] = cv.view.keepMasked[j] && same &&
                            std::binary_search(previous->rawReceived.begin(),
                                               previous->rawReceived.end(), cv.raw[j], rawOrder);
}

std::shared_ptr<const ReceivedEntry> keptEntry(HistoryView& view, size_t j, bool moveTree,
                                               std::string_view written, size_t sizeAsReceived) {
  auto e = std::make_shared<ReceivedEntry>();
  auto copy = view.maskedCopies.find(j);
  // The copy is moved out of the view, so a record can be built only once per entry. With moveTree
  // the view's own tree is given up as well.
  if (copy != view.maskedCopies.end())
    e->masked = std::move(copy->second);
  else if (moveTree)
    e->masked = std::move(*view.entries[j]);
  else
    e->masked = *view.entries[j];
  // The written bytes stand for the masked tree only if the walk set no copy aside and sent the
  // entry as received. Otherwise the tree is serialized afresh.
  const bool asWritten =
      copy == view.maskedCopies.end() && view.sent[j].sent == Sent::asReceived && !written.empty();
  e->bytes = asWritten ? std::string(written) : json::writeCompact(e->masked);
  e->hash = view.hashed[j].hash;
  e->hashedBytes = view.hashed[j].bytes;
  e->sizeAsReceived = sizeAsReceived;
  e->redacted = view.redacted[j];
  return e;
}

std::optional<json::Array> leadingEntries(std::string_view body, const json::ListSpans& spans) {
  json::Array head;
  // Stops after the second message that is not a system message: from system, user, assistant,
  // user it takes the first three. A message without a role counts as not system.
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
  // The pointers borrow from the view's records and must not outlive them. A rewritten entry stays
  // null, which means it is written from its tree.
  std::vector<const std::string*> out(view.entries.size());
  for (size_t j = 0; j < out.size(); ++j) {
    if (view.sent[j].sent == Sent::remembered)
      out[j] = &view.sent[j].remembered->bytes;
    else if (view.sent[j].sent == Sent::asReceived && view.known[j])
      out[j] = &view.known[j]->bytes;
    // No entry's compact form is empty: empty bytes were never kept (a memory read
    // back from elsewhere), and the entry is written from its tree.
    if (out[j] && out[j]->empty()) out[j] = nullptr;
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
    // The list's content comes from entries; whatever the root itself holds under listKey is
    // ignored.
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
      // Offsets into out, without the commas. With "messages" as first member and out empty at the
      // start, a first entry of 20 bytes gets {13, 33} and the next begins at 34.
      entryAt[j] = {begin, out.size()};
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace kevo::transform
