/*
 * Shortens the message history inside request bodies of two API kinds and returns the estimated
 * tokens saved. transformBridge tries bridgeByEntries first when there is a conversation and reuse
 * is on; that route works on the entries' bytes and what earlier requests left in memory.
 * Otherwise, or when the body does not suit it, bridgeByTree parses everything. On both routes the
 * conversation's begin comes before the walk and its end after it, and the new text is built in
 * spare, then swapped into body.
 */
#include "kevoproxy/transform/bridge.h"

#include <utility>

#include <fmt/format.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/spans.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/client_clearing.h"
#include "kevoproxy/transform/entry_reuse.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/transform/own_notice.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::transform {
namespace {

// The size test comes first because the subtraction would wrap around for a suffix longer than s.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// s, with the thinking left alone when the client set its own rule for it.
Settings withClientClearing(const json::Value& root, std::string_view kind, const Settings& s) {
  Settings out = s;
  if (kind == kAnthropic && clientKeepsThinking(root)) out.stripReasoning = false;
  return out;
}

}  // namespace

// The query is cut off before matching: /v1/messages?beta=true is kAnthropic, while
// /v1/messages/count_tokens ends differently and gives none.
std::optional<std::string_view> bridgeKind(std::string_view method, std::string_view path) {
  if (method != "POST") return std::nullopt;
  path = path.substr(0, path.find('?'));
  if (endsWith(path, "/messages")) return kAnthropic;
  if (endsWith(path, "/responses")) return kResponses;
  return std::nullopt;
}

namespace {

size_t dropOwnNotices(std::string_view kind, json::Array& list) {
  return kind == kAnthropic ? dropOwnNoticesAnthropic(list) : dropOwnNoticesResponses(list);
}

// The counters and the log line of a rewritten request; the saving.
int64_t account(std::string_view method, std::string_view path, std::string_view kind,
                int64_t before, int64_t after, const tStats& t) {
  // A request that grew counts as 0, so the running total never falls here: 1000 to 1040 adds
  // nothing, though its filtered and redacted counts still do.
  const int64_t saved = before - after > 0 ? before - after : 0;
  counters().saved_est_tokens.fetch_add(saved, std::memory_order_relaxed);
  counters().zaft_filtered.fetch_add(t.Filtered, std::memory_order_relaxed);
  counters().redacted.fetch_add(t.Redacted, std::memory_order_relaxed);
  log::line(bridgeLogLine(method, path, kind, before, after, t));
  return saved;
}

// The estimate of a list whose entries' compact lengths sum to `bytes`.
int64_t listTokens(size_t entries, size_t bytes) {
  // Two brackets, a comma between neighbours and the entries themselves, at four bytes a token: 3
  // entries of 396 bytes in all give (2 + 2 + 396) / 4 = 100.
  return static_cast<int64_t>((2 + (entries == 0 ? 0 : entries - 1) + bytes) / 4);
}

// The walk over the whole body's tree. begun: the memory of a conversation already
// asked (its request counted), else none.
int64_t bridgeByTree(std::string_view method, std::string_view path, std::string_view kind,
                     const HistoryFormat& f, std::string& body, std::string& spare,
                     const Settings& s, Conversation* conversation, Remembered* begun) {
  std::optional<json::Value> root = json::parse(body);
  if (!root || !root->isObject()) return 0;
  json::Value* list = root->find(f.list);
  if (!list || !list->isArray() || list->arr().empty()) return 0;

  // Measured before our own notices are dropped, so their removal counts towards the saving.
  const int64_t before = estTokens(list->arr());
  const size_t notices = dropOwnNotices(kind, list->arr());
  const Settings settings = withClientClearing(*root, kind, s);
  Remembered fresh;
  Remembered& memory = begun ? *begun : fresh;
  // begin runs once per request. A caller that has already called it passes its memory as begun,
  // and calling again would count the request twice.
  if (conversation && !begun) {
    const json::Value* model = root->find("model");
    conversation->begin(list->arr(), model ? model->strOr() : std::string_view(), memory);
  }
  const tStats t =
      walkHistory(list->arr(), f, settings, archiveToStore, conversation ? &memory : nullptr);
  // Comes before the unchanged return, so the memory is handed back even when the body stays as it
  // was.
  if (conversation) conversation->end(memory);
  // Returning here keeps the received bytes exactly; writing the tree out again could alter
  // spacing.
  if (!t.any() && notices == 0) return 0;
  const int64_t after = estTokens(list->arr());
  spare.clear();
  json::writeCompact(*root, spare, body.size());
  body.swap(spare);
  return account(method, path, kind, before, after, t);
}

// The walk over a body cut by its entries' bytes (entry_reuse.h), for a request of
// a conversation; none, before the conversation was asked, when the body does not
// lend itself to it (the caller then walks the whole tree).
std::optional<int64_t> bridgeByEntries(std::string_view method, std::string_view path,
                                       std::string_view kind, const HistoryFormat& f,
                                       std::string& body, const Settings& s,
                                       Conversation& conversation, std::string& spare) {
  std::optional<json::ListSpans> spans =
      json::findListSpans(body, f.list, {"model", "context_management"});
  // The returns of none must stay above conversation.begin, because bridgeByTree then calls begin
  // itself.
  if (!spans || spans->elements.empty()) return std::nullopt;
  // The leading entries the conversation's key is made of, parsed alone. Any notice
  // of ours among them goes the whole tree's way.
  std::optional<json::Array> head = leadingEntries(body, *spans);
  // The notices are dropped from the parsed copy only, so body is still whole for the other route.
  if (!head || dropOwnNotices(kind, *head) > 0) return std::nullopt;
  std::string model;
  // members follows the order of the names given to findListSpans: 0 is model, 1 is
  // context_management. An empty span means there is nothing to parse.
  if (const json::Span m = spans->members[0]; m.end > m.begin)
    if (std::optional<json::Value> v = json::parse(m.of(body))) model = v->strOr();
  // withClientClearing expects a request root, so it gets a small object with just this member. If
  // the member does not parse, the client's rule is unknown and the whole tree is walked instead.
  json::Value clearing = json::Value::object();
  if (const json::Span c = spans->members[1]; c.end > c.begin) {
    std::optional<json::Value> v = json::parse(c.of(body));
    if (!v) return std::nullopt;
    clearing.set("context_management", std::move(*v));
  }
  const Settings settings = withClientClearing(clearing, kind, s);
  // Made from the settings after the client's rule is applied, since that rule can change what the
  // walk does to an entry.
  const uint64_t reuseKey = reuseKeyOf(settings, f.name);

  Remembered memory;
  conversation.begin(*head, model, memory);
  // Needs begin to have run, as it reads memory.previous.
  std::optional<CutBody> cut = cutBody(body, std::move(*spans), f.list, memory.previous, reuseKey);
  // The rest is no object with the list as scanned: the whole tree decides.
  if (!cut) return bridgeByTree(method, path, kind, f, body, spare, s, &conversation, &memory);
  // Taken before viewOf drops our notices, so that the estimate before covers the list as
  // received.
  const size_t n = cut->spans.elements.size();
  CutView cv;
  viewOf(*cut, cut->root.find(f.list)->arr(),
         kind == kAnthropic ? dropOwnNoticesAnthropic : dropOwnNoticesResponses, cv);
  HistoryView& view = cv.view;
  const int64_t before = listTokens(n, cv.bytesBefore);
  markKept(*cut, memory.previous, reuseKey, cv, memory.next);

  const tStats t = walkView(view, f, settings, archiveToStore, &memory);
  const bool changed = t.any() || cv.notices > 0;
  // Where each written entry lies in spare. Stays empty when nothing changed, so it may be indexed
  // only under changed.
  std::vector<json::Span> at;
  spare.clear();
  if (changed)
    writeWithEntries(cut->root, f.list,
                     std::vector<const json::Value*>(view.entries.begin(), view.entries.end()),
                     keptBytes(view), spare, at);

  // Records entries by their received bytes for the next request: a known entry carries its record
  // over, and one marked keepMasked gets a new record with its written bytes. This must run before
  // end takes the memory and before the swap, because the spans in at point into spare.
  for (size_t j = 0; j < view.entries.size(); ++j) {
    if (view.known[j])
      memory.next.receivedByRaw.emplace(cv.raw[j], view.known[j]);
    else if (view.keepMasked[j])
      memory.next.receivedByRaw.emplace(
          cv.raw[j], keptEntry(view, j, true, changed ? at[j].of(spare) : std::string_view(),
                               cv.sizeAsReceived[j]));
  }
  conversation.end(memory);
  // This 0 is a finished result, not none, so transformBridge does not walk the tree as well.
  if (!changed) return 0;

  size_t bytesAfter = 0;
  for (const json::Span& e : at) bytesAfter += e.end - e.begin;
  body.swap(spare);
  return account(method, path, kind, before, listTokens(view.entries.size(), bytesAfter), t);
}

}  // namespace

int64_t transformBridge(std::string_view method, std::string_view path, std::string_view kind,
                        std::string& body, const Settings& s, Conversation* conversation) {
  // For callers with no buffer to lend; the other overload leaves the old body's storage in spare
  // after a rewrite.
  std::string spare;
  return transformBridge(method, path, kind, body, spare, s, conversation);
}

int64_t transformBridge(std::string_view method, std::string_view path, std::string_view kind,
                        std::string& body, std::string& spare, const Settings& s,
                        Conversation* conversation) {
  // Set only once a route has returned, so it stays 0 if the stage ends early.
  int64_t saved = 0;
  // The body only changes at the very end: any failure before forwards what came.
  guardedStage("bridge", [&] {
    if (body.empty()) return;
    // A kind other than these two has no format, and its body is left alone.
    const HistoryFormat* f = kind == kAnthropic   ? &anthropicFormat()
                             : kind == kResponses ? &responsesFormat()
                                                  : nullptr;
    if (!f) return;
    if (conversation && entryReuseEnabled()) {
      if (std::optional<int64_t> done =
              bridgeByEntries(method, path, kind, *f, body, s, *conversation, spare)) {
        saved = *done;
        return;
      }
    }
    saved = bridgeByTree(method, path, kind, *f, body, spare, s, conversation, nullptr);
  });
  return saved;
}

// The estimates are printed as they are and only the saving is held at 0, so growth shows as est
// 1000->1040 (-0).
std::string bridgeLogLine(std::string_view method, std::string_view path, std::string_view kind,
                          int64_t before, int64_t after, const tStats& t) {
  const int64_t saved = before - after;
  return fmt::format(
      "{} {} ({}) est {}->{} (-{}) dedup={} err={} prune={} cot={} zaft={} redact={}", method, path,
      kind, before, after, saved > 0 ? saved : 0, t.Deduped, t.Purged, t.Pruned, t.Reasoning,
      t.Filtered, t.Redacted);
}

}  // namespace kevo::transform
