#include "kevoproxy/transform/chat.h"

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kevoproxy/compress/sessions.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::transform {
namespace {

constexpr int kBarCells = 12;
constexpr std::string_view kBarFilled = "\u2588";
constexpr std::string_view kBarEmpty = "\u2591";

ChatOutcome run(const ChatRequest& req, std::string& body, const Settings& s) {
  // Numbers keep their literal text in the tree; only the first value is read.
  std::optional<json::Value> parsed = json::parse(body);
  if (!parsed || !parsed->isObject()) return {};
  json::Value& root = *parsed;
  {
    const json::Value* msgs = root.find("messages");
    if (!msgs || !msgs->isArray() || msgs->arr().empty()) return {};
  }
  // Stages may add members to the root, which can move "messages": look it up afresh.
  auto messages = [&root]() -> json::Array& { return root.find("messages")->arr(); };

  const int64_t before = estTokens(messages());

  const tStats tally = transformMessages(messages(), s);

  // The prompt cache key is the conversation's fingerprint, taken before any summary
  // or trimming so it stays stable over the conversation's life.
  bool keyFilled = false;
  if (s.promptCacheKey) {
    const json::Value* key = root.find("prompt_cache_key");
    if (!key || !key->isString() || key->str().empty()) {
      root.set("prompt_cache_key", json::Value(compress::fingerprint(messages())));
      keyFilled = true;
    }
  }

  // History compression (maybeCompress) plugs in here: it takes the list, the
  // upstream URL, the body's "model" when a string, req.path and req.authorization,
  // and gives the list, the summarized count and whether a fresh summary was made.
  const int64_t summarized = 0;
  const bool freshSummary = false;

  // The context-window cap (enforceContextLimit) plugs in here: it gives the list
  // and the number of messages it dropped. Its list then becomes "messages".
  const int64_t trimmed = 0;

  // Request shaping (shapeRequest) of the whole body plugs in here.
  const bool shaped = false;

  const int64_t after = estTokens(messages());

  if (!tally.any() && summarized == 0 && trimmed == 0 && !shaped && !keyFilled) return {};

  const size_t forwarded = messages().size();
  std::string out;
  json::writeCompact(root, out);
  putBody(body, std::move(out));

  const int64_t saved = before - after;
  if (saved > 0) counters().saved_est_tokens.fetch_add(saved, std::memory_order_relaxed);
  log::line(
      transformLogLine(req.method, req.path, forwarded, before, after, tally, summarized, trimmed));
  counters().zaft_filtered.fetch_add(tally.Filtered, std::memory_order_relaxed);
  counters().redacted.fetch_add(tally.Redacted, std::memory_order_relaxed);

  if (!freshSummary) return {summarized, {}};
  return {summarized, compressionNotice(summarized, before, after, tally.Filtered)};
}

}  // namespace

ChatOutcome transformRequest(const ChatRequest& req, std::string& body) {
  return transformRequest(req, body, liveSettings());
}

ChatOutcome transformRequest(const ChatRequest& req, std::string& body, const Settings& s) {
  if (body.empty()) return {};
  // The body only changes at the very end, after every stage succeeded: whatever
  // goes wrong before that (memory exhaustion on a huge body) forwards what arrived.
  try {
    return run(req, body, s);
  } catch (const std::exception&) {
    return {};
  }
}

int64_t estTokens(const json::Value& messages) {
  return static_cast<int64_t>(json::compactSize(messages) / 4);
}

int64_t estTokens(const json::Array& messages) {
  // "[" and "]", the elements, and a comma between each two.
  size_t n = 2 + (messages.empty() ? 0 : messages.size() - 1);
  for (const json::Value& m : messages) n += json::compactSize(m);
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
