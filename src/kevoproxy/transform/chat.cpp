#include "kevoproxy/transform/chat.h"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/context_limit.h"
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
  const json::Value* msgs = parsed->find("messages");
  if (!msgs || !msgs->isArray() || msgs->arr().empty()) return std::nullopt;
  ChatDoc doc;
  doc.root = std::move(*parsed);
  doc.before = estTokens(doc.messages());
  return doc;
}

void pruneChat(ChatDoc& doc, const Settings& s, Remembered* memory) {
  doc.tally = transformMessages(doc.messages(), s, memory);
}

void fillPromptKey(ChatDoc& doc, const Settings& s) {
  if (!s.promptCacheKey) return;
  const json::Value* key = doc.root.find("prompt_cache_key");
  if (key && key->isString() && !key->str().empty()) return;
  doc.root.set("prompt_cache_key", json::Value(fingerprint(doc.messages())));
  doc.keyFilled = true;
}

void capContext(ChatDoc& doc, const Settings& s) {
  doc.trimmed += enforceContextLimit(doc.messages(), s);
}

void shapeChat(ChatDoc& doc, const Settings& s) {
  doc.shaped = shapeRequest(doc.root, s) || doc.shaped;
}

ChatOutcome writeChat(ChatDoc& doc, const ChatRequest& req, std::string& body) {
  std::string spare;
  return writeChat(doc, req, body, spare);
}

ChatOutcome writeChat(ChatDoc& doc, const ChatRequest& req, std::string& body, std::string& spare) {
  if (!doc.changed()) return {};
  const int64_t after = estTokens(doc.messages());
  const size_t forwarded = doc.messages().size();
  spare.clear();
  json::writeCompact(doc.root, spare, body.size());
  body.swap(spare);

  const int64_t saved = doc.before - after;
  if (saved > 0) counters().saved_est_tokens.fetch_add(saved, std::memory_order_relaxed);
  log::line(transformLogLine(req.method, req.path, forwarded, doc.before, after, doc.tally,
                             doc.summarized, doc.trimmed));
  counters().zaft_filtered.fetch_add(doc.tally.Filtered, std::memory_order_relaxed);
  counters().redacted.fetch_add(doc.tally.Redacted, std::memory_order_relaxed);

  const int64_t taken = saved > 0 ? saved : 0;
  if (!doc.freshSummary) return {doc.summarized, {}, taken};
  return {doc.summarized, compressionNotice(doc.summarized, doc.before, after, doc.tally.Filtered),
          taken};
}

std::optional<ChatDoc> chatPrepare(const ChatRequest& req, std::string_view body,
                                   const Settings& s) {
  if (auto why = overRewriteBudget(body)) {
    stageFailed("chat", *why);
    return std::nullopt;
  }
  std::optional<ChatDoc> doc = parseChat(body);
  if (!doc) return doc;
  doc->noticesDropped = dropOwnNoticesChat(doc->messages()) > 0;
  if (req.conversation) {
    const json::Value* model = doc->root.find("model");
    Remembered memory;
    req.conversation->begin(doc->messages(), model ? model->strOr() : std::string_view(), memory);
    pruneChat(*doc, s, &memory);
    req.conversation->end(memory);
  } else {
    pruneChat(*doc, s);
  }
  fillPromptKey(*doc, s);
  return doc;
}

ChatOutcome chatFinish(ChatDoc& doc, const ChatRequest& req, std::string& body, std::string& spare,
                       const Settings& s) {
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
  counters().stage_failures.fetch_add(1, std::memory_order_relaxed);
  try {
    log::printf("{} stage failed, forwarding the request as received: {}", stage, what);
  } catch (...) {
  }
}

int64_t estTokens(const json::Value& messages) {
  return static_cast<int64_t>(json::compactSize(messages, memoStringSize) / 4);
}

int64_t estTokens(const json::Array& messages) {
  // "[" and "]", the elements, and a comma between each two.
  size_t n = 2 + (messages.empty() ? 0 : messages.size() - 1);
  for (const json::Value& m : messages) n += json::compactSize(m, memoStringSize);
  return static_cast<int64_t>(n / 4);
}

void putBody(std::string& body, std::string&& bytes) {
  body.swap(bytes);
}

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
  const int64_t saved = before - after;
  return fmt::format(
      "{} {} msgs={} est {}->{} (-{}) dedup={} err={} prune={} cot={} zaft={} redact={} sum={} "
      "trim={}",
      method, path, messages, before, after, saved > 0 ? saved : 0, t.Deduped, t.Purged, t.Pruned,
      t.Reasoning, t.Filtered, t.Redacted, summarized, trimmed);
}

}  // namespace kevo::transform
