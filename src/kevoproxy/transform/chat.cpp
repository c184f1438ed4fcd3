/*
 * Rewrites a chat-completions body in two halves that share one ChatDoc. chatPrepare parses the
 * messages, prunes them and fills the prompt key, either over the whole tree or, when the
 * conversation's memory can lend entries, over a body cut down to the messages not seen before.
 * chatFinish then caps, shapes and serializes. The document's entryBytes runs parallel to its
 * message list, so a stage that changes the list has to clear it before writeChat pairs the two.
 * The request body itself is replaced in a single swap once the new bytes are complete.
 */
#include "kevoproxy/transform/chat.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/spans.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/context_limit.h"
#include "kevoproxy/transform/entry_reuse.h"
#include "kevoproxy/transform/fingerprint.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/transform/own_notice.h"
#include "kevoproxy/transform/rewrite_budget.h"
#include "kevoproxy/transform/shape.h"
#include "kevoproxy/transform/walk.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::transform {
namespace {

constexpr int kBarCells = 12;
constexpr std::string_view kBarFilled = "\u2588";
constexpr std::string_view kBarEmpty = "\u2591";

}  // namespace

std::optional<ChatDoc> parseChat(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // Numbers keep their literal text in the tree.
  std::optional<json::Value> parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  // ChatDoc::messages() dereferences this lookup unchecked, so no document may exist without the
  // list.
  const json::Value* msgs = parsed->find("messages");
  if (!msgs || !msgs->isArray() || msgs->arr().empty()) return std::nullopt;
  ChatDoc doc;
  doc.root = std::move(*parsed);
  // Measured before a stage touches the list, since writeChat takes the saving as the difference
  // from this figure.
  doc.before = estTokens(doc.messages());
  return doc;
}

void pruneChat(ChatDoc& doc, const Settings& s, Remembered* memory) {
  doc.tally = transformMessages(doc.messages(), s, memory);
}

void fillPromptKey(ChatDoc& doc, const Settings& s) {
  if (!s.promptCacheKey) return;
  const json::Value* key = doc.root.find("prompt_cache_key");
  // Only a non-empty string counts as the client's own key; null, a number or "" is replaced.
  if (key && key->isString() && !key->str().empty()) return;
  doc.root.set("prompt_cache_key", json::Value(fingerprint(doc.messages())));
  doc.keyFilled = true;
}

void capContext(ChatDoc& doc, const Settings& s) {
  const int64_t trimmed = enforceContextLimit(doc.messages(), s);
  // Kept bytes belong to messages by index, and dropping from the front shifts the indexes, so all
  // of them are given up and the trees are written instead.
  if (trimmed > 0) doc.entryBytes.clear();
  doc.trimmed += trimmed;
}

void shapeChat(ChatDoc& doc, const Settings& s) {
  if (s.terse) doc.entryBytes.clear();  // the directive goes into the first message
  // shapeRequest stands on the left of the || so that it runs even when the document is already
  // marked as shaped.
  doc.shaped = shapeRequest(doc.root, s) || doc.shaped;
}

ChatOutcome writeChat(ChatDoc& doc, const ChatRequest& req, std::string& body) {
  std::string spare;
  return writeChat(doc, req, body, spare);
}

ChatOutcome writeChat(ChatDoc& doc, const ChatRequest& req, std::string& body, std::string& spare) {
  // Without a change there is no log line and no counter moves; body and spare stay as they are.
  if (!doc.changed()) return {};
  const json::Array& messages = doc.messages();
  const size_t forwarded = messages.size();
  int64_t after = 0;
  spare.clear();
  const bool anyKept = std::any_of(doc.entryBytes.begin(), doc.entryBytes.end(),
                                   [](const auto& b) { return b != nullptr; });
  // Kept bytes are used only when no summary replaced messages, there is one slot per message and
  // at least one slot is filled. Otherwise the whole tree is serialized.
  if (doc.summarized == 0 && doc.entryBytes.size() == forwarded && anyKept) {
    std::vector<const json::Value*> entries(forwarded);
    std::vector<const std::string*> bytes(forwarded);
    for (size_t j = 0; j < forwarded; ++j) {
      entries[j] = &messages[j];
      bytes[j] = doc.entryBytes[j].get();
    }
    std::vector<json::Span> at;
    spare.reserve(body.size());
    writeWithEntries(doc.root, "messages", entries, bytes, spare, at);
    // Two brackets and forwarded - 1 commas make forwarded + 1 bytes, so this matches estTokens
    // without measuring the trees again. Three entries of 10, 20 and 30 bytes give 4 + 60 = 64, an
    // estimate of 16.
    size_t n = forwarded == 0 ? 2 : forwarded + 1;
    for (const json::Span& e : at) n += e.end - e.begin;
    after = static_cast<int64_t>(n / 4);
  } else {
    after = estTokens(messages);
    json::writeCompact(doc.root, spare, body.size());
  }
  // Serialization is complete here, so an exception before this point leaves the received body
  // whole. The swap hands the received bytes to spare.
  body.swap(spare);

  // Negative when the stages added more than they removed; such a request adds nothing to the
  // counter and reports 0 as saved.
  const int64_t saved = doc.before - after;
  if (saved > 0) counters().saved_est_tokens.fetch_add(saved, std::memory_order_relaxed);
  log::line(transformLogLine(req.method, req.path, forwarded, doc.before, after, doc.tally,
                             doc.summarized, doc.trimmed));
  counters().zaft_filtered.fetch_add(doc.tally.Filtered, std::memory_order_relaxed);
  counters().redacted.fetch_add(doc.tally.Redacted, std::memory_order_relaxed);

  const int64_t taken = saved > 0 ? saved : 0;
  // A summary that is not fresh still reports its count, but without a notice.
  if (!doc.freshSummary) return {doc.summarized, {}, taken};
  return {doc.summarized, compressionNotice(doc.summarized, doc.before, after, doc.tally.Filtered),
          taken};
}

namespace {

// The first half over the whole body's tree. begun: the memory of the conversation
// already asked (its request counted), else none.
std::optional<ChatDoc> prepareByTree(const ChatRequest& req, std::string_view body,
                                     const Settings& s, Remembered* begun) {
  std::optional<ChatDoc> doc = parseChat(body);
  if (!doc) return doc;
  // Notices go before the conversation is asked and before the walk, so neither sees them. The
  // estimate in before was taken earlier and still includes them, so their removal counts as
  // saving.
  doc->noticesDropped = dropOwnNoticesChat(doc->messages()) > 0;
  if (req.conversation) {
    const json::Value* model = doc->root.find("model");
    Remembered fresh;
    // begin must run once per request: a memory handed in has been through it already, and only
    // the local one still needs it.
    Remembered& memory = begun ? *begun : fresh;
    if (!begun)
      req.conversation->begin(doc->messages(), model ? model->strOr() : std::string_view(), memory);
    // The walk needs the memory that begin filled, and end is told what the walk forwarded, so the
    // three calls keep this order.
    pruneChat(*doc, s, &memory);
    req.conversation->end(memory);
  } else {
    pruneChat(*doc, s);
  }
  fillPromptKey(*doc, s);
  return doc;
}

// The aliasing pointer to the bytes an entry record keeps.
template <class Entry>
std::shared_ptr<const std::string> bytesOf(const std::shared_ptr<const Entry>& e) {
  // Shares ownership of the whole entry while pointing at its bytes, so the string lives as long
  // as the pointer without being copied. The entry must not be null.
  return std::shared_ptr<const std::string>(e, &e->bytes);
}

// The first half over a body cut by its entries' bytes (entry_reuse.h): the messages
// the conversation received before come from its memory, the rest is parsed. The
// outer none, before the conversation was asked, leaves the body to the whole tree.
std::optional<std::optional<ChatDoc>> prepareByEntries(const ChatRequest& req,
                                                       std::string_view body, const Settings& s) {
  std::optional<json::ListSpans> spans = json::findListSpans(body, "messages", {"model"});
  if (!spans || spans->elements.empty()) return std::nullopt;
  std::optional<json::Array> head = leadingEntries(body, *spans);
  // A notice among the leading messages would show the conversation a different start than the
  // whole-tree path does. The body goes to that path instead, while begin has not been called yet.
  if (!head || dropOwnNoticesChat(*head) > 0) return std::nullopt;
  std::string model;
  if (const json::Span m = spans->members[0]; m.end > m.begin)
    if (std::optional<json::Value> v = json::parse(m.of(body))) model = v->strOr();
  // Entries are lent only under an equal key, which depends on the settings and the format.
  const uint64_t reuseKey = reuseKeyOf(s, chatFormat().name);

  Remembered memory;
  req.conversation->begin(*head, model, memory);
  std::optional<CutBody> cut =
      cutBody(body, std::move(*spans), "messages", memory.previous, reuseKey);
  // The conversation has been asked by now, so the fallback gets this memory along and does not
  // call begin again.
  if (!cut) return prepareByTree(req, body, s, &memory);
  json::Array& parsed = cut->root.find("messages")->arr();
  const size_t n = cut->spans.elements.size();
  CutView cv;
  viewOf(*cut, parsed, dropOwnNoticesChat, cv);
  HistoryView& view = cv.view;
  ChatDoc doc;
  // The same sum as estTokens over the list as received, with n counting entries that held nothing
  // but a notice. Three entries of 96 bytes in all give (2 + 2 + 96) / 4 = 25.
  doc.before = static_cast<int64_t>((2 + (n - 1) + cv.bytesBefore) / 4);
  doc.noticesDropped = cv.notices > 0;
  // The marks have to be in the view before the walk, which receives them with it.
  markKept(*cut, memory.previous, reuseKey, cv, memory.next);
  doc.tally = walkView(view, chatFormat(), s, archiveToStore, &memory);

  // The messages as a list again, for the stages after this one; each with the
  // bytes kept for it.
  const size_t m = view.entries.size();
  json::Array messages;
  messages.reserve(m);
  doc.entryBytes.resize(m);
  for (size_t j = 0; j < m; ++j) {
    const EntryOutcome& sent = view.sent[j];
    if (sent.sent == Sent::remembered) doc.entryBytes[j] = bytesOf(sent.remembered);
    // Trees lent by the memory are shared and may only be copied. Moving is allowed just for a
    // rewritten entry, where the view points at a copy of its own. The record is carried into the
    // next memory however the entry was sent.
    if (view.known[j]) {
      memory.next.receivedByRaw.emplace(cv.raw[j], view.known[j]);
      if (sent.sent == Sent::asReceived) doc.entryBytes[j] = bytesOf(view.known[j]);
      if (sent.sent == Sent::remembered)
        messages.push_back(sent.remembered->value);
      else if (sent.sent == Sent::asReceived)
        messages.push_back(view.known[j]->masked);
      else
        messages.push_back(std::move(*view.entries[j]));  // a rewritten copy
      continue;
    }
    // The record is made before the tree is moved into the list below, because keptEntry may copy
    // from that tree.
    if (view.keepMasked[j]) {
      std::shared_ptr<const ReceivedEntry> kept =
          keptEntry(view, j, false, std::string_view(), cv.sizeAsReceived[j]);
      // Only an entry sent as received may go out with the record's bytes. They are attached
      // before the record is moved into the map.
      if (sent.sent == Sent::asReceived) doc.entryBytes[j] = bytesOf(kept);
      memory.next.receivedByRaw.emplace(cv.raw[j], std::move(kept));
    }
    if (sent.sent == Sent::remembered)
      messages.push_back(sent.remembered->value);
    else
      messages.push_back(std::move(*view.entries[j]));
  }
  req.conversation->end(memory);
  // The view's entries point into this list, so it can be replaced only after the loop has taken
  // what it needs from them.
  parsed = std::move(messages);
  doc.root = std::move(cut->root);
  fillPromptKey(doc, s);
  return doc;
}

}  // namespace

std::optional<ChatDoc> chatPrepare(const ChatRequest& req, std::string_view body,
                                   const Settings& s) {
  // A body over the budget is reported as a stage failure and forwarded as it came, without being
  // parsed here.
  if (auto why = overRewriteBudget(body)) {
    stageFailed("chat", *why);
    return std::nullopt;
  }
  if (req.conversation && entryReuseEnabled())
    if (std::optional<std::optional<ChatDoc>> done = prepareByEntries(req, body, s))
      return std::move(*done);
  return prepareByTree(req, body, s, nullptr);
}

ChatOutcome chatFinish(ChatDoc& doc, const ChatRequest& req, std::string& body, std::string& spare,
                       const Settings& s) {
  // The cap measures the history before shaping can add the terse directive to it. Both must
  // precede the write, which reads their results from the document.
  capContext(doc, s);
  shapeChat(doc, s);
  return writeChat(doc, req, body, spare);
}

ChatOutcome transformRequest(const ChatRequest& req, std::string& body, const Settings& s) {
  // The body only changes at the very end, after every stage succeeded: whatever
  // goes wrong before that (memory exhaustion on a huge body) forwards what arrived.
  ChatOutcome out;
  guardedStage("chat", [&] {
    std::optional<ChatDoc> doc = chatPrepare(req, body, s);
    if (!doc) return;
    std::string spare;
    out = chatFinish(*doc, req, body, spare, s);
  });
  return out;
}

void stageFailed(std::string_view stage, std::string_view what) noexcept {
  // Counted before logging, so that a failure is still counted when formatting or writing the line
  // throws. That exception is swallowed because callers rely on noexcept.
  counters().stage_failures.fetch_add(1, std::memory_order_relaxed);
  try {
    log::printf("{} stage failed, forwarding the request as received: {}", stage, what);
  } catch (...) {
  }
}

int64_t estTokens(const json::Value& messages) {
  return static_cast<int64_t>(json::compactSize(messages, memoStringSize) / 4);
}

// The division truncates once over the whole list: two messages of 10 bytes make 2 + 1 + 20 = 23,
// so 5.
int64_t estTokens(const json::Array& messages) {
  // "[" and "]", the elements, and a comma between each two.
  size_t n = 2 + (messages.empty() ? 0 : messages.size() - 1);
  for (const json::Value& m : messages) n += json::compactSize(m, memoStringSize);
  return static_cast<int64_t>(n / 4);
}

void putBody(std::string& body, std::string&& bytes) {
  // Swapping leaves the previous body in the caller's string.
  body.swap(bytes);
}

// The share is truncated to whole cells: 1000 to 250 fills 750 * 12 / 1000 = 9, while 1000 to 950
// fills none. Growth gives a negative share and an empty bar, as does a before of 0 or less.
std::string bar(int64_t before, int64_t after) {
  int64_t filled = 0;
  if (before > 0) {
    // 128-bit so that no estimate, however large, overflows the product.
    const __int128 q = (static_cast<__int128>(before) - after) * kBarCells / before;
    filled = q < 0 ? 0 : q > kBarCells ? kBarCells : static_cast<int64_t>(q);
  }
  std::string out = "[";
  for (int i = 0; i < kBarCells; ++i) out.append(i < filled ? kBarFilled : kBarEmpty);
  out += "]";
  return out;
}

std::string compressionNotice(int64_t summarized, int64_t before, int64_t after, int64_t filtered) {
  std::string out = fmt::format(
      "[KEVO-proxy: context compressed \u2014 {} older messages summarized, est {}\u2192{} tokens "
      "{}]",
      summarized, before, after, bar(before, after));
  if (filtered > 0) out += fmt::format(" + {} tool outputs zaft-filtered", filtered);
  return out;
}

std::string transformLogLine(std::string_view method, std::string_view path, size_t messages,
                             int64_t before, int64_t after, const tStats& t, int64_t summarized,
                             int64_t trimmed) {
  // A request that grew shows (-0), while the two estimates beside it still show the growth.
  const int64_t saved = before - after;
  return fmt::format(
      "{} {} msgs={} est {}->{} (-{}) dedup={} err={} prune={} cot={} zaft={} redact={} sum={} "
      "trim={}",
      method, path, messages, before, after, saved > 0 ? saved : 0, t.Deduped, t.Purged, t.Pruned,
      t.Reasoning, t.Filtered, t.Redacted, summarized, trimmed);
}

}  // namespace kevo::transform
